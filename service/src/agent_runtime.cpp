// The agent's composition root: what is built at start, the one list of running
// components (listComponents), and the start and stop that walk it.
#include "agent_runtime.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "agent-filesystem.h"
#include "config_store.h"
#include "config_validation.h"
#include "db.h"
#include "device_data_provider.h"
#include "driver.h"
#include "log_retention.h"
#include "logger.h"
#include "monitoring.h"
#include "periodic_task.h"
#include "queries.h"
#include "s3client_provider.h"
#include "storage_limits.h"
#include "task_handler_provider.h"

namespace velmora::Engine {

using Logging::log;

void ComponentList::add(std::string name, std::function<void()> start, std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    components_.push_back(Component{std::move(name), std::move(start), std::move(stop)});
}

void ComponentList::startBefore(const std::string& name) {
    std::size_t end = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (end < components_.size() && components_[end].name != name) {
            ++end;
        }
        if (end == components_.size()) {
            throw std::logic_error("no component named " + name);
        }
    }
    startUpTo(end);
}

void ComponentList::startAll() {
    std::size_t end = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        end = components_.size();
    }
    startUpTo(end);
}

void ComponentList::startUpTo(std::size_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!stopped_ && running_ < end) {
        components_[running_].start();
        ++running_;
    }
}

void ComponentList::stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    while (running_ > 0) {
        --running_;
        components_[running_].stop();
    }
}

AgentRuntime::AgentRuntime(unsigned short port, const std::string& dbPath)
    : port_(port), db_(std::make_unique<DB::SQLiteDB>(dbPath)), context_(config_, config_mutex_, *db_) {
    if (port_ <= 1023) {
        log().warn("server port 1024<, server might fail by non-root launch, current port: {};", port_);
    }
    session_ = std::make_unique<Poco::Data::Session>(db_->GetSession());
    std::string imagesPath = Utils::Filesystem::GetDefaultImagesPath();
    context_.withSession([&imagesPath](Poco::Data::Session& session) {
        DB::Migrator migrator(session);
        log().info("Saved images location: {};", imagesPath);
        for (const auto& [name, sql] : DB::agentMigrations(imagesPath)) {
            migrator.addMigration(name, sql);
        }
        migrator.migrate();
    });

    importConfigFile();

    context_.withSession([this, &imagesPath](Poco::Data::Session& configSession) {
        config_ = Utils::Queries::getAllConfigs(configSession);
        // A stored value the agent cannot run with (a database written by hand or by
        // another version) must not leave the till without its local API.
        Utils::replaceUnusableConfig(config_, DB::seededConfiguration(imagesPath));
    });

    // Binds the listener: the configuration names the address to listen on.
    server_ = std::make_unique<Test::Server>(*this, port_);

    listComponents();
    try {
        components_.startBefore("local API");
    } catch (...) {
        // No destructor runs for a runtime that failed to start: end what runs here.
        components_.stopAll();
        throw;
    }
}

void AgentRuntime::listComponents() {
    // In the order they start; stop() ends them in the reverse order. Connections
    // are cut off first, so requests and the monitoring worker wind down side by
    // side (each waits on the module for at most an exchange's deadline), and the
    // requests still running get a bounded wait at the very end.
    components_.add(
        "local API requests", [] {}, [this] { server_->finishRequests(); });
    components_.add(
        "monitoring", [this] { startMonitoring(); }, [this] { stopMonitoring(); });
    components_.add(
        "log retention",
        [this] {
            housekeeping_ = std::make_unique<PeriodicTask>("Log retention", std::chrono::hours(24), [this] {
                int days = 0;
                context_.withConfig([&days](const ConfigMap& config) {
                    days = Utils::readStorageLimits(config).logRetentionDays;
                });
                Logging::removeExpiredLogFiles(Logging::Logger::GetInstance().GetLogDirectory(), days);
            });
        },
        [this] { housekeeping_->stop(); });
    // Started by Server::Run, from the thread main gives it.
    components_.add(
        "local API", [this] { server_->startListening(); }, [this] { server_->stopAccepting(); });
}

AgentRuntime::~AgentRuntime() {
    stop();
}

void AgentRuntime::run() {
    components_.startAll();
}

void AgentRuntime::stop() {
    components_.stopAll();
    log().info("Server stopped;");
}

void AgentRuntime::importConfigFile() {
    std::string path = Utils::Filesystem::GetDefaultConfigPath();
    if (!std::filesystem::exists(path)) {
        return;
    }
    // A file that cannot be applied stays where it is for the operator to mend;
    // it must never leave the till without its local API.
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            throw std::runtime_error("cannot open " + path);
        }
        std::stringstream text;
        text << file.rdbuf();
        Poco::JSON::Parser parser;
        Poco::JSON::Object::Ptr object = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
        Utils::applyConfigUpdate(object, context_);
    } catch (const std::exception& e) {
        log().error("Error parsing configuration file data: {};", Logging::reasonOf(e));
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    log().info("Applied configuration file {};", path);
}

void AgentRuntime::startMonitoring() {
    reinit_thread_ = std::thread([this] { reinitLoop(); });
    try {
        initDriver();
        initMonitoring();
    } catch (...) {
        // A component that failed to start is not stopped by the list: end its threads here.
        stopMonitoring();
        throw;
    }
    log().info("Monitoring class started;");
}

void AgentRuntime::stopMonitoring() {
    // No rebuild may start a new worker once the service is going down.
    {
        std::lock_guard<std::mutex> lock(reinit_queue_mutex_);
        reinit_quit_ = true;
    }
    reinit_wake_.notify_one();
    if (reinit_thread_.joinable()) {
        reinit_thread_.join();
    }
    std::shared_ptr<Sync::MonitoringDriver> monitoring;
    {
        std::lock_guard<std::mutex> reinit(reinit_mutex_);
        stopped_ = true;
        std::lock_guard<std::mutex> lock(runtime_mutex_);
        monitoring = std::move(monitoring_);
    }
    if (monitoring) {
        monitoring->stop();
        monitoring.reset();
    }
}

std::shared_ptr<Driver::OrvixDriver> AgentRuntime::driver() const {
    std::lock_guard<std::mutex> lock(runtime_mutex_);
    return driver_;
}

std::shared_ptr<Sync::MonitoringDriver> AgentRuntime::monitoring() const {
    std::lock_guard<std::mutex> lock(runtime_mutex_);
    return monitoring_;
}

std::shared_ptr<Sync::DeviceDataProvider> AgentRuntime::deviceData() const {
    std::lock_guard<std::mutex> lock(runtime_mutex_);
    return device_data_;
}

std::shared_ptr<Sync::TaskHandlerProvider> AgentRuntime::taskHandlers() const {
    std::lock_guard<std::mutex> lock(runtime_mutex_);
    return task_handlers_;
}

}  // namespace velmora::Engine
