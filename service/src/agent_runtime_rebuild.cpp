// Rebuilding the runtime objects from the configuration map: the module driver
// with its device data, the object-storage client, the task handlers and the
// monitoring client; the re-initialisation thread the monitoring worker asks
// rebuilds of; and the return to the last settings that worked.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_runtime.h"
#include "config_readers.h"
#include "config_store.h"
#include "config_validation.h"
#include "db.h"
#include "device_data_provider.h"
#include "driver.h"
#include "errors.h"
#include "local_api_settings.h"
#include "logger.h"
#include "monitoring.h"
#include "queries.h"
#include "s3client_provider.h"
#include "storage_limits.h"
#include "task_handler_provider.h"

namespace velmora::Engine {

using Logging::log;

namespace {

// device_port as the configuration holds it: text from the seeded rows and older
// imports, an integer when a client sent a number. A value outside 0-65535 is
// refused rather than wrapped, which would quietly talk to some other port.
std::optional<unsigned short> configuredPort(const Poco::Dynamic::Var& value) {
    long long port = 0;
    std::string shown;
    if (value.isString()) {
        shown = value.extract<std::string>();
        // Text that is no number throws.
        port = std::stoi(shown);
    } else if (value.isInteger() && !value.isBoolean()) {  // the library counts bool as an integer
        port = value.convert<Poco::Int64>();
        shown = std::to_string(port);
    } else {
        return std::nullopt;
    }
    if (port < 0 || port > 65535) {
        throw std::out_of_range("device_port out of range: " + shown);
    }
    return static_cast<unsigned short>(port);
}

}  // namespace

void AgentRuntime::initDriver() {
    std::string address;
    unsigned short port = 0;
    int alertQueueCap = 0;
    {
        std::lock_guard<std::mutex> lock(runtime_mutex_);
        // Before any configuration named a usable address, the module's factory address.
        address = device_ip_.empty() ? DB::defaultDeviceAddress() : device_ip_;
        port = device_port_;
    }
    context_.withConfig([&](ConfigMap& config) {
        Poco::Dynamic::Var& ip = config["device_ip"];
        if (!ip.isEmpty() && ip.isString() && !ip.extract<std::string>().empty()) {
            address = ip.extract<std::string>();
        } else {
            // A driver without a host cannot be built, and the local API must keep one.
            log().warn("Config key device_ip is not a non-empty string; keeping module address {};", address);
        }
        Poco::Dynamic::Var& portValue = config["device_port"];
        if (!portValue.isEmpty()) {
            if (auto configured = configuredPort(portValue)) {
                port = *configured;
            } else {
                log().warn("Config key device_port is neither text nor an integer; keeping module port {};",
                           port);
            }
        }
        alertQueueCap = Utils::readStorageLimits(config).alertQueueCap;
    });
    auto driver = std::make_shared<Driver::OrvixDriver>(address, port, config_mutex_, *db_);
    auto deviceData = std::make_shared<Sync::DeviceDataProvider>(driver);
    driver->setAlertQueueCap(alertQueueCap);
    std::lock_guard<std::mutex> lock(runtime_mutex_);
    device_ip_ = address;
    device_port_ = port;
    driver_ = std::move(driver);
    device_data_ = std::move(deviceData);
    attributes_changed_.setDeviceData(device_data_);
}

namespace {

// The monitoring client's settings as read from the configuration map.
struct MonitoringSettings {
    std::string serviceType;
    std::string address;
    std::string port;
    bool gettingTasks = false;
    bool imageSending = false;
    long long requestFrequency = 0;
    std::string clientSecret;
    std::string deviceId;
    std::string imagesFolder;
    std::string storageAddress;
    std::string storageBucket;
    std::string storageLogin;
    std::string storagePassword;
    bool tlsVerify = false;
    std::int64_t pictureUploadMaxWaitSeconds = 0;
};

// Caller holds the configuration lock.
MonitoringSettings readMonitoringSettings(ConfigMap& config) {
    static const char* const required[] = {
        "monitoring_service_type",          "monitoring_service_address",
        "monitoring_service_port",          "monitoring_getting_tasks",
        "recognition_image_sending_enable", "monitoring_request_frequency",
        "velmora_monitoring_client_secret",
    };
    for (const char* key : required) {
        if (config.find(key) == config.end()) {
            throw std::runtime_error(std::string("Missing required config key: ") + key);
        }
    }
    MonitoringSettings settings;
    settings.serviceType = Utils::readConfigString(config, "monitoring_service_type");
    settings.address = Utils::readConfigString(config, "monitoring_service_address");
    settings.port = Utils::readConfigString(config, "monitoring_service_port");
    settings.gettingTasks = Utils::readConfigBool(config, "monitoring_getting_tasks");
    settings.imageSending = Utils::readConfigBool(config, "recognition_image_sending_enable");
    settings.requestFrequency = Utils::readConfigInt64(config, "monitoring_request_frequency");
    settings.clientSecret = Utils::readConfigString(config, "velmora_monitoring_client_secret");
    settings.deviceId = Utils::readConfigString(config, "velmora_monitoring_device_id");
    settings.imagesFolder = Utils::readConfigString(config, "product_prediction_data_folder_path");
    settings.storageAddress = Utils::readConfigString(config, "file_storage_service_address");
    settings.storageBucket = Utils::readConfigString(config, "file_storage_service_bucket");
    settings.storageLogin = Utils::readConfigString(config, "file_storage_service_login");
    settings.storagePassword = Utils::readConfigString(config, "file_storage_service_password");
    settings.tlsVerify = Utils::readMonitoringTlsVerify(config);
    settings.pictureUploadMaxWaitSeconds = Utils::readStorageLimits(config).pictureUploadMaxWaitSeconds;
    return settings;
}

}  // namespace

void AgentRuntime::initMonitoring() {
    // One rebuild at a time, from reading the map to the last swap: two overlapping
    // ones could otherwise leave the older objects in place.
    std::lock_guard<std::mutex> reinit(reinit_mutex_);
    if (stopped_) {
        return;
    }
    log().info("initMonitoring() called;");
    applyLoggingLevel();
    server_->applyBodyLimits();
    auto monitoring = std::make_shared<Sync::MonitoringDriver>(*session_, config_, config_mutex_);
    // The previous client's worker ends before the new one starts, so no queued
    // recognition is ever sent by two workers. Requests may still use the old
    // client's registry calls until the swap below.
    if (std::shared_ptr<Sync::MonitoringDriver> previous = this->monitoring()) {
        previous->stop();
    }
    // The new client replaces the old one even when its settings fail: it then
    // stays idle, without a worker, until the next successful rebuild.
    struct Install {
        AgentRuntime& runtime;
        std::shared_ptr<Sync::MonitoringDriver> monitoring;
        ~Install() {
            std::lock_guard<std::mutex> lock(runtime.runtime_mutex_);
            runtime.monitoring_ = std::move(monitoring);
        }
    } install{*this, monitoring};

    initDriver();
    MonitoringSettings settings;
    context_.withConfig([&settings](ConfigMap& config) { settings = readMonitoringSettings(config); });
    auto s3 = std::make_shared<Sync::S3ClientProvider>(settings.storageAddress, settings.storageBucket,
                                                       settings.storageLogin, settings.storagePassword);
    std::shared_ptr<Driver::OrvixDriver> driver;
    std::shared_ptr<Sync::DeviceDataProvider> deviceData;
    {
        std::lock_guard<std::mutex> lock(runtime_mutex_);
        driver = driver_;
        deviceData = device_data_;
    }
    auto taskHandlers = std::make_shared<Sync::TaskHandlerProvider>(s3, config_, driver, config_mutex_, *db_);
    taskHandlers->setAttributesChanged(attributes_changed_);
    {
        std::lock_guard<std::mutex> lock(runtime_mutex_);
        s3_ = s3;
        task_handlers_ = taskHandlers;
    }
    monitoring->setTlsVerification(settings.tlsVerify);
    monitoring->setPictureUploadMaxWait(std::chrono::seconds(settings.pictureUploadMaxWaitSeconds));
    monitoring->setMonitoringSettings(settings.serviceType, settings.address, settings.port,
                                      settings.gettingTasks, settings.imageSending, settings.requestFrequency,
                                      settings.clientSecret, settings.deviceId, settings.imagesFolder, s3,
                                      taskHandlers, deviceData, [this] { requestReinit(); });
    last_good_config_ = context_.copyConfig();
    log().info("Loaded monitoring settings from config;");
}

std::vector<std::string> AgentRuntime::keysChangedSinceLastGood() {
    ConfigMap lastGood;
    {
        std::lock_guard<std::mutex> reinit(reinit_mutex_);
        lastGood = last_good_config_;
    }
    const auto text = [](const Poco::Dynamic::Var& value) {
        return value.isEmpty() ? std::string() : value.convert<std::string>();
    };
    std::vector<std::string> changed;
    context_.withConfig([&](const ConfigMap& config) {
        for (const auto& [key, value] : lastGood) {
            auto now = config.find(key);
            if (now == config.end() || now->second.type() != value.type() ||
                text(now->second) != text(value)) {
                changed.push_back(key);
            }
        }
    });
    std::sort(changed.begin(), changed.end());
    return changed;
}

void AgentRuntime::restoreLastGoodConfig() {
    const std::vector<std::string> changed = keysChangedSinceLastGood();
    Poco::JSON::Object::Ptr previous = new Poco::JSON::Object;
    {
        std::lock_guard<std::mutex> reinit(reinit_mutex_);
        for (const auto& key : changed) {
            previous->set(key, last_good_config_.at(key));
        }
    }
    // Stored the way every change is, so the secrets are encrypted again.
    Utils::jsonToConfig(previous, context_);
    log().warn("Configuration restored to the settings in force before: {};", fmt::join(changed, ", "));
}

void AgentRuntime::applyLoggingLevel() {
    std::optional<std::string> level;
    context_.withConfig([&level](const ConfigMap& config) {
        auto found = config.find("logging_level");
        if (found != config.end() && found->second.isString()) {
            level = found->second.extract<std::string>();
        }
    });
    if (!level) {
        return;
    }
    try {
        Logging::Logger::GetInstance().SetLevel(*level);
    } catch (const std::invalid_argument& e) {
        // Checked before it was stored; only a value written by hand gets here.
        log().warn("logging_level not applied: {};", e.what());
    }
}

void AgentRuntime::reinitRuntimeParameters() {
    bool restorable = false;
    {
        std::lock_guard<std::mutex> reinit(reinit_mutex_);
        restorable = !last_good_config_.empty();
    }
    try {
        // The pictures of every sale go there: settings naming a folder that cannot
        // be made are not taken.
        std::string folder;
        context_.withConfig([&folder](ConfigMap& config) {
            folder = Utils::readConfigString(config, "product_prediction_data_folder_path");
        });
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error || !std::filesystem::is_directory(folder)) {
            throw Utils::InvalidConfigError("product_prediction_data_folder_path",
                                            "cannot make the folder \"" + folder +
                                                "\": " + (error ? error.message() : "not a directory"));
        }
        initMonitoring();
    } catch (const std::exception& failure) {
        if (!restorable) {
            throw;
        }
        // The key that failed, and why; for a failure that names none, the keys
        // that changed since the rebuild that worked.
        std::string key;
        std::string why = failure.what();
        if (const auto* invalid = dynamic_cast<const Utils::InvalidConfigError*>(&failure)) {
            key = invalid->key();
            if (why.rfind(key + ": ", 0) == 0) {
                why.erase(0, key.size() + 2);
            }
        } else {
            key = fmt::format("{}", fmt::join(keysChangedSinceLastGood(), ", "));
        }
        log().error("Re-initialisation failed: {}: {}; the settings in force before are restored;", key, why);
        restoreLastGoodConfig();
        initMonitoring();
        throw Utils::InvalidConfigError(key, why);
    }
    log().info("Monitoring started after reinit;");
}

void AgentRuntime::requestReinit() {
    {
        std::lock_guard<std::mutex> lock(reinit_queue_mutex_);
        reinit_requested_ = true;
    }
    reinit_wake_.notify_one();
}

void AgentRuntime::reinitLoop() {
    std::unique_lock<std::mutex> lock(reinit_queue_mutex_);
    for (;;) {
        reinit_wake_.wait(lock, [this] { return reinit_requested_ || reinit_quit_; });
        if (reinit_quit_) {
            return;
        }
        reinit_requested_ = false;
        lock.unlock();
        try {
            reinitRuntimeParameters();
        } catch (const Utils::InvalidConfigError& e) {
            // Asked for by an uploaded configuration: the cloud learns at its next
            // iteration that it was not taken, and which key failed.
            log().error("Re-initialisation undone: {};", e.what());
            try {
                context_.withSession([&](Poco::Data::Session& session) {
                    Utils::Queries::addAlertQueue(
                        session, static_cast<int>(Utils::Errors::CameraError::UnknownMistake),
                        "Загруженная конфигурация не применена, восстановлены прежние "
                        "настройки: " +
                            std::string(e.what()));
                });
            } catch (const std::exception& stored) {
                log().error("Alert of the undone configuration not stored: {};", stored.what());
            }
        } catch (const std::exception& e) {
            // The configuration is stored; the new client stays idle until the next rebuild.
            log().error("Re-initialisation failed: {};", Logging::reasonOf(e));
        }
        lock.lock();
    }
}

}  // namespace velmora::Engine
