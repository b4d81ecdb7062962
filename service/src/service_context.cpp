/*
 * Puts every use of the configuration map and the database session behind the one configuration
 * mutex, running caller-supplied work while holding it. The three constructors take either a map
 * with an SQLiteDB, an SQLiteDB without a map, or a map with an existing Poco session, and
 * openSession uses whichever handle was given. A transaction commits only when the work returns
 * normally.
 */
#include "service_context.h"

#include <stdexcept>

#include <Poco/Data/Session.h>

#include "db.h"

namespace velmora::Engine {

ServiceContext::ServiceContext(ConfigMap& config, std::mutex& configMutex, DB::SQLiteDB& database)
    : config_(&config), configMutex_(configMutex), database_(&database), session_(nullptr) {}

ServiceContext::ServiceContext(std::mutex& configMutex, DB::SQLiteDB& database)
    : config_(nullptr), configMutex_(configMutex), database_(&database), session_(nullptr) {}

ServiceContext::ServiceContext(ConfigMap& config, std::mutex& configMutex, Poco::Data::Session& session)
    : config_(&config), configMutex_(configMutex), database_(nullptr), session_(&session) {}

Poco::Data::Session ServiceContext::openSession() {
    // Both are handles on the one connection of the process.
    return database_ != nullptr ? database_->GetSession() : *session_;
}

void ServiceContext::inTransaction(const SessionWork& work) {
    std::lock_guard<std::mutex> lock(configMutex_);
    Poco::Data::Session session = openSession();
    DB::Transaction transaction(session);  // rolls back unless committed
    work(session);
    transaction.commit();
}

void ServiceContext::inTransaction(const SessionWork& work, const ConfigWork& afterCommit) {
    std::lock_guard<std::mutex> lock(configMutex_);
    {
        Poco::Data::Session session = openSession();
        DB::Transaction transaction(session);  // rolls back unless committed
        work(session);
        transaction.commit();
    }
    // This still runs under the lock, but only after the commit, so the map is updated only once
    // the database change is stored. If config() throws here, the commit already stands.
    afterCommit(config());
}

void ServiceContext::withSession(const SessionWork& work) {
    std::lock_guard<std::mutex> lock(configMutex_);
    Poco::Data::Session session = openSession();
    work(session);
}

void ServiceContext::withConfig(const ConfigWork& work) {
    std::lock_guard<std::mutex> lock(configMutex_);
    work(config());
}

ConfigMap ServiceContext::copyConfig() {
    std::lock_guard<std::mutex> lock(configMutex_);
    return config();
}

ConfigMap& ServiceContext::config() {
    // Only the two-argument constructor leaves the map null. withConfig, copyConfig and
    // afterCommit then throw logic_error instead of dereferencing null.
    if (config_ == nullptr) {
        throw std::logic_error("This service context has no configuration map");
    }
    return *config_;
}

}  // namespace velmora::Engine
