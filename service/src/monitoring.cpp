/*
 * Builds the driver around one shared run state that the token, registry, queue sender and task
 * dispatcher all receive, and manages the single worker thread over them. A settings change always
 * passes through stop(), rewrites run_ and the REST client under the loop lock, clears the token
 * and calls start(). start() refuses until a client was built from settings. stop() cuts short the
 * worker's waits and exchanges before joining it, then gives the client and storage their full
 * time back; the remaining public methods each forward one call to a part.
 */
#include "monitoring.h"

#include <chrono>
#include <string>

#include <Poco/Exception.h>

#include "device_data_provider.h"
#include "errors.h"
#include "logger.h"
#include "s3client_provider.h"
#include "task_handler_provider.h"

namespace velmora::Engine::Sync {
namespace {

using Logging::log;
using Utils::Models::Task;

// What a stop leaves a cloud exchange started after it (a task's last answer).
constexpr std::chrono::milliseconds kStopGrace{1000};
// Every exchange with the service connects, and is answered whole, within these.
constexpr int kServiceTimeoutSeconds = 10;
constexpr int kServiceDeadlineSeconds = 30;

}  // namespace

// Members are built in declaration order, so context_ and run_ exist before the parts that keep
// references to them receive them.
MonitoringDriver::MonitoringDriver(Poco::Data::Session& session,
                                   std::unordered_map<std::string, Poco::Dynamic::Var>& config,
                                   std::mutex& configMutex)
    : context_(config, configMutex, session),
      token_(run_),
      registry_(run_, context_),
      sender_(run_, context_, token_, running_),
      dispatcher_(run_, stop_signal_) {
    // Giving run_ a client from the start lets stop(), and so the destructor, interrupt and resume
    // it even when no settings were ever applied.
    run_.client = std::make_shared<REST::RestClient>("192", 8080);  // placeholder until the settings arrive
    initTaskHandlers();
}

// Joining the worker here keeps loop() from running on a destroyed object, since the thread was
// started with this.
MonitoringDriver::~MonitoringDriver() {
    stop();
}

void MonitoringDriver::setMonitoringSettings(
    const std::string& serviceType, const std::string& address, const std::string& port,
    const bool& gettingTasks, const bool& imageSendingEnable, const long long& requestFrequency,
    const std::string& clientSecret, const std::string& deviceId, const std::string& imagesFolder,
    std::shared_ptr<S3ClientProvider> s3, std::shared_ptr<ITaskHandlerProvider> taskHandlers,
    std::shared_ptr<DeviceDataProvider> deviceData, std::function<void()> reinit) {
    // The worker is joined before any field of run_ changes, so it never sees half-replaced
    // settings or a client swapped under it.
    stop();
    std::lock_guard<std::mutex> loopLock(loop_mutex_);
    // Cleared first so that if stoi or the client construction below throws, start() keeps
    // refusing instead of running the old client with the new settings.
    client_configured_ = false;
    run_.service_type = serviceType;
    run_.address = address;
    run_.port = port;
    run_.getting_tasks = gettingTasks;
    run_.image_sending_enable = imageSendingEnable;
    run_.request_frequency = requestFrequency;
    run_.client_secret = clientSecret;
    run_.device_id = deviceId;
    run_.images_folder = imagesFolder;

    run_.s3 = s3;
    run_.task_handler_provider = taskHandlers;
    run_.device_data_provider = deviceData;
    run_.reinit = std::move(reinit);

    log().info("developer_mode={} with service adress={}, so using one rest client instance, ignoring port;",
               false, run_.address);
    // std::stoi skips leading spaces and reads leading digits, ignoring the rest: "8080" and
    // "8080/" both give 8080, while "abc" throws std::invalid_argument and a value beyond int
    // throws std::out_of_range, leaving the worker stopped.
    const int portNumber = std::stoi(run_.port);
    auto client = std::make_shared<REST::RestClient>(
        run_.address, portNumber,
        tls_verify_ ? REST::TlsVerification::SystemCAs : REST::TlsVerification::AcceptAny);
    client->setTimeout(kServiceTimeoutSeconds);
    client->setExchangeDeadline(kServiceDeadlineSeconds);
    run_.client = std::move(client);
    client_configured_ = true;
    // A token belongs to the service it came from: the new client starts without one
    // and the worker authenticates afresh.
    token_.forget();
    // The loop lock is still held here, so the new worker blocks on it in loop() until this
    // function returns and then sees every field written above.
    start();
}

void MonitoringDriver::setTlsVerification(bool verify) {
    tls_verify_ = verify;
}

void MonitoringDriver::setPictureUploadMaxWait(std::chrono::seconds wait) {
    // The worker holds the loop lock through an iteration and releases it only inside waitPeriod's
    // wait, so this call waits for a running iteration to end.
    std::lock_guard<std::mutex> loopLock(loop_mutex_);
    run_.picture_upload_max_wait = wait;
}

void MonitoringDriver::start() {
    if (running_) {
        return;
    }
    // An empty address or a client not built from the current settings keeps the worker from
    // starting; the warning is all the caller gets.
    if (run_.address.empty() || !client_configured_) {
        log().warn("Can't start monitoring event loop, necessary settings not valid;");
        return;
    }
    if (worker_.joinable()) {
        worker_.join();  // a worker that has already left its loop
    }
    // Clears the previous stop() request, which would otherwise cut the new worker's module job
    // polls short at once.
    stop_signal_.reset();
    run_.client->resume();
    if (auto storage = run_.s3.lock()) {
        storage->resume();
    }
    // Set before the thread exists, so loop()'s first check of running_ already sees true.
    running_ = true;
    worker_ = std::thread(&MonitoringDriver::loop, this);
}

void MonitoringDriver::stop() noexcept {
    // Cleared first: the worker checks running_ between steps and in waitPeriod's predicate, so it
    // leaves after the step it is in.
    running_ = false;
    log().info("Waiting  for the end of the current loop()...;");
    // The worker holds the loop lock while it works: whatever it waits on is cut
    // short first, so the lock below is had within a moment.
    stop_signal_.request();
    if (run_.client) {
        run_.client->interrupt(kStopGrace);
    }
    // A picture or file upload in flight ends too, and makes no further attempts.
    if (auto storage = run_.s3.lock()) {
        storage->interrupt(kStopGrace);
    }
    {
        // Taking the loop lock once orders the cleared flag before the worker's next
        // check inside its wait, so the notification cannot fall between the two.
        std::lock_guard<std::mutex> loopLock(loop_mutex_);
    }
    // A worker inside wait_until wakes, its predicate reads running_ as false, and the loop then
    // ends.
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
        log().info("worker_ with loop() destroyed success;");
    } else {
        // Also reached on a second stop(), for example the destructor after an explicit stop() or
        // after setMonitoringSettings threw, since the joined thread is no longer joinable.
        log().warn("loop() can't be joinable, some operations in loop can't be interrupted");
    }
    // The worker is gone: the registry calls of the server's threads get their whole
    // time again.
    if (run_.client) {
        run_.client->resume();
    }
    if (auto storage = run_.s3.lock()) {
        storage->resume();
    }
}

void MonitoringDriver::registerTaskHandler(const std::string& type, std::function<void(Task&)> handler) {
    dispatcher_.registerHandler(type, std::move(handler));
}

void MonitoringDriver::initTaskHandlers() {
    dispatcher_.registerBuiltInHandlers();
}

void MonitoringDriver::attributes_update() {
    // The provider is held weakly; once it has expired, the change is logged and dropped, not
    // remembered for later.
    if (auto deviceData = run_.device_data_provider.lock()) {
        deviceData->attributes_update();
    } else {
        log().error("device_data_provider_ expired, can't exec attributes_update();");
    }
}

bool MonitoringDriver::authenticate() {
    return token_.authenticate();
}

bool MonitoringDriver::refreshTokenIfNeeded() {
    return token_.refreshIfNeeded();
}

void MonitoringDriver::dropToken() {
    token_.drop();
}

int MonitoringDriver::check_connect() {
    return token_.held() ? 0 : static_cast<int>(Utils::Errors::CameraError::MonitoringServerNotAvailable);
}

std::optional<std::chrono::system_clock::time_point> MonitoringDriver::lastRecognitionAccepted() const {
    return sender_.lastRecognitionAccepted();
}

std::optional<std::chrono::system_clock::time_point> MonitoringDriver::lastAlertAccepted() const {
    return sender_.lastAlertAccepted();
}

void MonitoringDriver::executeTaskHandler(Task& task) {
    dispatcher_.execute(task);
}

void MonitoringDriver::confirmTask(const Task& task) {
    dispatcher_.confirm(task);
}

void MonitoringDriver::rejectTask(const Task& task, const std::string& reason) {
    dispatcher_.reject(task, reason);
}

void MonitoringDriver::reportError(const Task& task, const std::string& message, const std::string& errorCode,
                                   const std::string& details) {
    dispatcher_.reportError(task, message, errorCode, details);
}

RegistryResult MonitoringDriver::get_stores_list(const Query& query) {
    // Each registry method passes its operation name, an id (empty for operations without one), a
    // pointer to the request body or nullptr when there is none, and the caller's query to
    // callRegistry.
    return registry_.callRegistry("get_stores_list", "", nullptr, query);
}

RegistryResult MonitoringDriver::get_stores_types_list(const Query& query) {
    return registry_.callRegistry("get_stores_types_list", "", nullptr, query);
}

RegistryResult MonitoringDriver::get_stores_departments_list(const Query& query) {
    return registry_.callRegistry("get_stores_departments_list", "", nullptr, query);
}

RegistryResult MonitoringDriver::get_stores_regions_list(const Query& query) {
    return registry_.callRegistry("get_stores_regions_list", "", nullptr, query);
}

RegistryResult MonitoringDriver::get_devices_models_list(const Query& query) {
    return registry_.callRegistry("get_devices_models_list", "", nullptr, query);
}

RegistryResult MonitoringDriver::get_device_list(const Query& query) {
    return registry_.callRegistry("get_device_list", "", nullptr, query);
}

RegistryResult MonitoringDriver::get_device_info(std::string id, const Query& query) {
    return registry_.callRegistry("get_device_info", id, nullptr, query);
}

RegistryResult MonitoringDriver::delete_device(std::string id, const Query& query) {
    return registry_.callRegistry("delete_device", id, nullptr, query);
}

RegistryResult MonitoringDriver::get_device_attributes(std::string id, const Query& query) {
    return registry_.callRegistry("get_device_attributes", id, nullptr, query);
}

RegistryResult MonitoringDriver::get_device_attributes_list(const std::string& body, const Query& query) {
    return registry_.callRegistry("get_device_attributes_list", "", &body, query);
}

RegistryResult MonitoringDriver::create_device(const std::string& body, const Query& query) {
    return registry_.callRegistry("create_device", "", &body, query);
}

RegistryResult MonitoringDriver::update_device_data(std::string id, const std::string& body,
                                                    const Query& query) {
    return registry_.callRegistry("update_device_data", id, &body, query);
}

RegistryResult MonitoringDriver::create_device_model(const std::string& body, const Query& query) {
    return registry_.callRegistry("create_device_model", "", &body, query);
}

REST::RawResponse MonitoringDriver::generate_bad_answer(const char* what) {
    // Needs no driver state; it forwards to MonitoringRegistry's static builder.
    return MonitoringRegistry::generate_bad_answer(what);
}

}  // namespace velmora::Engine::Sync
