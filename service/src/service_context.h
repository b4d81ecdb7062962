#pragma once

// The three pieces of shared state that routes, converters and the cloud classes
// use together: the configuration map, the configuration lock and the database.
// Every use of the database session and of the map goes through one of these
// helpers, so the lock is taken in one place and always innermost: never call the
// module, the cloud or the object storage from inside the work handed to them.

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <Poco/Dynamic/Var.h>

namespace Poco::Data {
class Session;
}
namespace velmora::Engine::DB {
class SQLiteDB;
}

namespace velmora::Engine {

using ConfigMap = std::unordered_map<std::string, Poco::Dynamic::Var>;

using SessionWork = std::function<void(Poco::Data::Session&)>;
using ConfigWork = std::function<void(ConfigMap&)>;

class ServiceContext {
public:
    ServiceContext(ConfigMap& config, std::mutex& configMutex, DB::SQLiteDB& database);
    // A view for the code that is handed only the lock and the database (the driver,
    // the converters): it has no map, and withConfig/copyConfig refuse to run.
    ServiceContext(std::mutex& configMutex, DB::SQLiteDB& database);
    // A view for the monitoring client, which is handed a session on the database
    // rather than the database itself.
    ServiceContext(ConfigMap& config, std::mutex& configMutex, Poco::Data::Session& session);

    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    // Runs `work` under the configuration lock in one transaction on the database
    // session: committed when `work` returns, rolled back when it throws.
    void inTransaction(const SessionWork& work);
    // The same, then, once committed and still under the lock, `afterCommit` on the
    // map: the map never shows what the table did not take.
    void inTransaction(const SessionWork& work, const ConfigWork& afterCommit);
    // Runs `work` under the configuration lock on the session, without a transaction
    // of its own (single statements; the library's autocommit).
    void withSession(const SessionWork& work);
    // Runs `work` under the configuration lock on the map.
    void withConfig(const ConfigWork& work);
    // A copy of the map taken under the lock.
    ConfigMap copyConfig();

    // Only inside the work handed to one of the helpers above, while the lock is held.
    ConfigMap& config();

private:
    Poco::Data::Session openSession();

    ConfigMap* config_;
    std::mutex& configMutex_;
    DB::SQLiteDB* database_;
    Poco::Data::Session* session_;
};

}  // namespace velmora::Engine
