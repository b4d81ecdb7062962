#pragma once

// The composition root of the agent: it builds the database, the configuration,
// the local API server and the runtime objects (module driver, device data,
// object storage, task handlers, monitoring client), starts them, rebuilds them
// when the configuration changes, and stops them. Every running part is one entry
// of one list (AgentRuntime::listComponents in agent_runtime.cpp): they start in
// its order and stop in the reverse order.
//
// Companion unit: agent_runtime_rebuild.cpp (initDriver, initMonitoring, the
// re-initialisation thread and the return to the last settings that worked).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attributes_changed.h"
#include "server.h"
#include "server_runtime.h"
#include "service_context.h"

namespace Poco::Data {
class Session;
}
namespace velmora::Engine::DB {
class SQLiteDB;
}
namespace velmora::Engine::Driver {
class OrvixDriver;
}
namespace velmora::Engine::Sync {
class MonitoringDriver;
class S3ClientProvider;
class TaskHandlerProvider;
class DeviceDataProvider;
}  // namespace velmora::Engine::Sync

namespace velmora::Engine {

class PeriodicTask;

// Named parts that start in the order they were added and stop in the reverse
// order. Only started parts are stopped; once stopped, the list starts nothing
// again.
class ComponentList {
public:
    void add(std::string name, std::function<void()> start, std::function<void()> stop);

    // Starts, in order, the parts not running yet that come before the one named
    // `name`. A start that throws leaves the parts before it running and rethrows.
    void startBefore(const std::string& name);
    // Starts, in order, every part not running yet; throws like startBefore.
    void startAll();
    // Stops the running parts, last started first. Idempotent.
    void stopAll();

private:
    struct Component {
        std::string name;
        std::function<void()> start;
        std::function<void()> stop;
    };
    void startUpTo(std::size_t end);

    std::mutex mutex_;  // one start or stop at a time
    std::vector<Component> components_;
    std::size_t running_ = 0;  // components_[0, running_) are running
    bool stopped_ = false;
};

class AgentRuntime final : public Test::ServerRuntime {
public:
    // The whole start-up: database and migrations, one-shot configuration import,
    // configuration map, listener, then every component but the listener's
    // accepting, which Server::Run starts. Throws Test::ListenerError when the
    // local API cannot listen, and on any other failure.
    AgentRuntime(unsigned short port, const std::string& dbPath);
    ~AgentRuntime() override;
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;

    Test::Server& server() { return *server_; }

    // The current device data provider and task handlers, copied like the driver.
    std::shared_ptr<Sync::DeviceDataProvider> deviceData() const;
    std::shared_ptr<Sync::TaskHandlerProvider> taskHandlers() const;

    // Test::ServerRuntime
    std::mutex& configMutex() override { return config_mutex_; }
    DB::SQLiteDB& database() override { return *db_; }
    ConfigMap& config() override { return config_; }
    ServiceContext& context() override { return context_; }
    std::shared_ptr<Driver::OrvixDriver> driver() const override;
    std::shared_ptr<Sync::MonitoringDriver> monitoring() const override;
    Sync::AttributesChanged attributesChanged() const override { return attributes_changed_; }
    void initDriver() override;
    void initMonitoring() override;
    void reinitRuntimeParameters() override;
    void requestReinit() override;
    void run() override;
    void stop() override;

private:
    // The one list of running parts, in the order they start.
    void listComponents();
    void importConfigFile();
    // The logging_level key, applied to the log at once.
    void applyLoggingLevel();
    // The re-initialisation thread, then the driver and the monitoring client.
    void startMonitoring();
    // Ends the re-initialisation thread and the monitoring worker; no rebuild follows.
    void stopMonitoring();
    void reinitLoop();
    // The keys whose values differ from the last rebuild that worked, and storing
    // those values again (reinit_mutex_ is not held).
    std::vector<std::string> keysChangedSinceLastGood();
    void restoreLastGoodConfig();

    unsigned short port_;
    std::unique_ptr<DB::SQLiteDB> db_;
    std::unique_ptr<Poco::Data::Session> session_;  // the handle the monitoring client keeps
    ConfigMap config_;
    std::mutex config_mutex_;
    ServiceContext context_;  // over config_, config_mutex_ and *db_

    // Guards the swap of the shared runtime objects and every copy a request takes.
    mutable std::mutex runtime_mutex_;
    std::shared_ptr<Driver::OrvixDriver> driver_;
    std::shared_ptr<Sync::MonitoringDriver> monitoring_;
    std::shared_ptr<Sync::S3ClientProvider> s3_;
    std::shared_ptr<Sync::TaskHandlerProvider> task_handlers_;
    std::shared_ptr<Sync::DeviceDataProvider> device_data_;
    // Routes and task handlers say "a setting changed" through it; it follows device_data_.
    Sync::AttributesChanged attributes_changed_;
    std::string device_ip_;
    unsigned short device_port_ = 0;  // until the configuration names one

    // Held across one whole re-initialisation (read, build, swap); outermost.
    std::mutex reinit_mutex_;
    bool stopped_ = false;        // under reinit_mutex_: no rebuild after stop
    ConfigMap last_good_config_;  // under reinit_mutex_: the map the last good rebuild used
    // The re-initialisations asked for by the monitoring worker.
    std::mutex reinit_queue_mutex_;
    std::condition_variable reinit_wake_;
    bool reinit_requested_ = false;
    bool reinit_quit_ = false;
    std::thread reinit_thread_;

    // Removes expired daily log files at start and once a day.
    std::unique_ptr<PeriodicTask> housekeeping_;
    // Declared after everything it serves: its listener's workers use all of it,
    // so it goes first.
    std::unique_ptr<Test::Server> server_;
    ComponentList components_;
};

}  // namespace velmora::Engine
