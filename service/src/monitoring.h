#pragma once

// The agent's client of the cloud monitoring service. One worker thread runs the
// event loop (token, device id, attributes, the queued recognitions and alerts, one
// task per period); server threads use the same object for the registry pass-through, the
// connection check, the attributes-changed notification and the status view's
// times of the last accepted posts.
//
// MonitoringDriver keeps the lifecycle (settings, worker, stop) and the loop's order
// of steps (monitoring_loop.cpp), and delegates to parts that each own their state
// and lock:
//   MonitoringToken (monitoring_token.h): the access token, its expiry and renewal,
//     under the token lock;
//   MonitoringRegistry (monitoring_registry.h): the registry calls, sent by the one
//     table of registry operations that the local routes are built from too, and the
//     device id search (no lock: the search's state is the worker's alone);
//   MonitoringQueueSender (monitoring_queue_sender.h): the recognition and alert
//     queues with their refusal deferrals, Retry-After pause and sending budget (no
//     lock of its own: only the worker sends, under the loop lock; the times of the
//     last accepted posts are atomics);
//   MonitoringTaskDispatcher (monitoring_task_dispatcher.h): the task table and the
//     task answers, under the handler lock.
// The driver owns what the parts share and hands it to each part when it builds it:
// the settings of this run with the service client (MonitoringRun), the
// configuration map, database session and configuration lock (ServiceContext, the
// one way in to all three), the running flag and the stop signal. No part calls back
// into the driver (the registry table only names the driver's operations for the
// local routes).
//
// Locks, outermost first: the loop lock (held by the worker for an iteration, by
// setMonitoringSettings after the worker was joined), then the handler lock or the
// token lock (never both), then the configuration lock, held only around single
// database or map operations and never across a network call.
//
// The service client is replaced only by setMonitoringSettings (after the worker was
// joined). Registry calls and check_connect from server threads must therefore not
// run concurrently with setMonitoringSettings: the server builds a new driver for
// every re-initialisation and calls it once, before any route can reach the driver.
// stop() and the destructor must not run on the worker thread itself (the
// re-initialisation callback hands the rebuild to another thread).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/Dynamic/Var.h>

#include "monitoring_queue_sender.h"
#include "monitoring_registry.h"
#include "monitoring_run.h"
#include "monitoring_task_dispatcher.h"
#include "monitoring_token.h"
#include "restclient.h"
#include "service_context.h"
#include "stop_signal.h"
#include "task.h"

namespace Poco::Data {
class Session;
}

namespace velmora::Engine::Sync {

class S3ClientProvider;
class ITaskHandlerProvider;
class DeviceDataProvider;

class MonitoringDriver {
public:
    MonitoringDriver(Poco::Data::Session& session,
                     std::unordered_map<std::string, Poco::Dynamic::Var>& config, std::mutex& configMutex);
    ~MonitoringDriver();
    MonitoringDriver(const MonitoringDriver&) = delete;
    MonitoringDriver& operator=(const MonitoringDriver&) = delete;

    // Stops the worker, applies the settings and starts the worker again. A port
    // text without digits or a base URL the REST client refuses throws; the worker
    // then stays stopped.
    void setMonitoringSettings(const std::string& serviceType, const std::string& address,
                               const std::string& port, const bool& gettingTasks,
                               const bool& imageSendingEnable, const long long& requestFrequency,
                               const std::string& clientSecret, const std::string& deviceId,
                               const std::string& imagesFolder, std::shared_ptr<S3ClientProvider> s3,
                               std::shared_ptr<ITaskHandlerProvider> taskHandlers,
                               std::shared_ptr<DeviceDataProvider> deviceData, std::function<void()> reinit);

    // Whether the next setMonitoringSettings builds a client that checks the cloud's
    // certificate against the system's CAs (the token endpoint is reached through
    // the same client). Off by default, as the service is deployed.
    void setTlsVerification(bool verify);

    // How long a recognition waits for object storage to take its picture before
    // the next setMonitoringSettings' worker sends it without one (default a day).
    void setPictureUploadMaxWait(std::chrono::seconds wait);

    void start();
    // Wakes a waiting worker at once and joins it. A cloud exchange in flight ends
    // at once, a module job a task waits for stops being polled, and a task cut
    // short is answered with an error if the cloud answers within a second.
    void stop() noexcept;

    void registerTaskHandler(const std::string& type, std::function<void(Utils::Models::Task&)> handler);
    void initTaskHandlers();

    // A module setting changed: the attributes are sent again on the next iteration.
    void attributes_update();

    // ---- authentication (MonitoringToken) ----
    bool authenticate();
    bool refreshTokenIfNeeded();
    // 0 when an access token is held, -10002 otherwise. Never waits for a renewal.
    int check_connect();
    // The service answered 401: the token it refused is no longer used, check_connect
    // says so, and the next iteration renews it or authenticates afresh.
    void dropToken();

    // ---- event loop (monitoring_loop.cpp) ----
    void loop();
    // When the service last accepted a recognition or an alert of this client (its
    // POST answered 200); none before the first. Safe from any thread.
    std::optional<std::chrono::system_clock::time_point> lastRecognitionAccepted() const;
    std::optional<std::chrono::system_clock::time_point> lastAlertAccepted() const;
    template <typename... Segments>
    std::string fullPath(const Segments&... segments) const {
        return run_.fullPath(segments...);
    }

    // ---- task protocol (MonitoringTaskDispatcher) ----
    void executeTaskHandler(Utils::Models::Task& task);
    void confirmTask(const Utils::Models::Task& task);
    void rejectTask(const Utils::Models::Task& task, const std::string& reason);
    void reportError(const Utils::Models::Task& task, const std::string& message,
                     const std::string& errorCode, const std::string& details);

    // ---- registry (MonitoringRegistry) ----
    RegistryResult get_stores_list(const Query& query);
    RegistryResult get_stores_types_list(const Query& query);
    RegistryResult get_stores_departments_list(const Query& query);
    RegistryResult get_stores_regions_list(const Query& query);
    RegistryResult get_devices_models_list(const Query& query);
    RegistryResult get_device_list(const Query& query);
    RegistryResult get_device_info(std::string id, const Query& query);
    RegistryResult delete_device(std::string id, const Query& query);
    RegistryResult get_device_attributes(std::string id, const Query& query);
    RegistryResult get_device_attributes_list(const std::string& body, const Query& query);
    RegistryResult create_device(const std::string& body, const Query& query);
    RegistryResult update_device_data(std::string id, const std::string& body, const Query& query);
    RegistryResult create_device_model(const std::string& body, const Query& query);
    // Status 502 "Bad Gateway" with {"error": what}.
    static REST::RawResponse generate_bad_answer(const char* what);

private:
    // One loop iteration after the loop lock was taken. The steps return false when
    // the iteration must end after waiting one period.
    void runIteration(std::unique_lock<std::mutex>& lock);
    bool tokenStep();
    bool autosearchStep(DeviceDataProvider& deviceData);
    void attributesStep(DeviceDataProvider& deviceData);
    void taskStep();
    // Waits one request period or until stop(); true when the worker must end.
    bool waitPeriod(std::unique_lock<std::mutex>& lock);

    // Shared with the parts (declared before them: the parts hold references).
    ServiceContext context_;
    MonitoringRun run_;
    std::atomic<bool> running_{false};
    // Raised by stop(); bound to the worker thread so module job polls give way.
    Utils::StopSignal stop_signal_;

    MonitoringToken token_;
    MonitoringRegistry registry_;
    MonitoringQueueSender sender_;
    MonitoringTaskDispatcher dispatcher_;

    std::thread worker_;
    std::mutex loop_mutex_;
    std::condition_variable wake_;
    // The service client was built from the stored settings; until then start()
    // refuses, so a worker never runs on the placeholder client.
    bool client_configured_ = false;
    bool tls_verify_ = false;
};

}  // namespace velmora::Engine::Sync
