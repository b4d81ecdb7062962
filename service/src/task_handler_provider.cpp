// The task handlers' construction, the shared references they lock per call, object
// keys, and what the companion units share (task_handler_provider_internal.h).
#include "task_handler_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/system/system_error.hpp>

#include "driver.h"
#include "logger.h"
#include "s3client_provider.h"
#include "task_handler_provider_internal.h"

namespace velmora::Engine::Sync {

using Engine::Logging::log;

// The storage and the driver are kept only as weak references, so the handlers never keep them
// alive. Each handler locks them per call through lockStorage or lockDriver. The context is built
// over the shared map, lock and database, so deviceId and the configuration tasks take the same
// lock as the rest of the service.
TaskHandlerProvider::TaskHandlerProvider(std::shared_ptr<S3ClientProvider> storage,
                                         std::unordered_map<std::string, Poco::Dynamic::Var>& config,
                                         std::shared_ptr<Driver::OrvixDriver> driver, std::mutex& mutex,
                                         DB::SQLiteDB& db)
    : storage_(storage), driver_(driver), context_(config, mutex, db) {}

TaskHandlerProvider::~TaskHandlerProvider() = default;

// Moved in. Until this is called, attributes_changed_ stays empty; handleHardware copies it into a
// command call only for commands marked as changing attributes.
void TaskHandlerProvider::setAttributesChanged(AttributesChanged attributesChanged) {
    attributes_changed_ = std::move(attributesChanged);
}

// Example: device "D1" and name "Logs/42.log" give
// "VelmoraMonitoring/RecognitionModules/D1/Logs/42.log". Slashes in the name become deeper levels
// of the object key.
std::string TaskHandlerProvider::getDefaultObjkey(const std::string& deviceId, const std::string& name) {
    return "VelmoraMonitoring/RecognitionModules/" + deviceId + "/" + name;
}

// No task type reaches these two; they stay for the interface's sake.
void TaskHandlerProvider::handleDownloadBackupFile(Utils::Models::Task&) {}
void TaskHandlerProvider::handleUploadBackupFile(Utils::Models::Task&) {}

// The returned shared_ptr keeps the storage alive for the rest of the handler, even if its owner
// drops it in the meantime.
std::shared_ptr<S3ClientProvider> TaskHandlerProvider::lockStorage(const char* expiredLog) const {
    auto storage = storage_.lock();
    if (!storage) {
        log().error(expiredLog);
        throw std::runtime_error(TaskSupport::kStorageGone);
    }
    return storage;
}

std::shared_ptr<Driver::OrvixDriver> TaskHandlerProvider::lockDriver(const char* expiredLog) const {
    auto driver = driver_.lock();
    if (!driver) {
        log().error(expiredLog);
        throw std::runtime_error(TaskSupport::kModuleGone);
    }
    return driver;
}

// withConfig hands over the map under the configuration lock, and the value is copied out inside
// the work. When the entry is missing, at throws std::out_of_range, and that exception leaves
// deviceId.
std::string TaskHandlerProvider::deviceId() const {
    std::string id;
    context_.withConfig([&id](const ConfigMap& config) {
        id = config.at("velmora_monitoring_device_id").convert<std::string>();
    });
    return id;
}

}  // namespace velmora::Engine::Sync

namespace velmora::Engine::Sync::TaskSupport {

// Returns the exception instead of throwing it, so callers write `throw uploadFailed(key)`. The
// object key is part of the operator text.
std::runtime_error uploadFailed(const std::string& key) {
    return std::runtime_error("Ошибка подключения к файловому хранилищу " + key + " и загрузки файла в него");
}

// The numeric code becomes the exception's code text, and its CameraError text is added to the
// message.
Utils::Errors::HardwareException commandFailed(int code) {
    return Utils::Errors::HardwareException(
        std::to_string(code), "Ошибка при выполнении команды: " +
                                  Utils::Errors::toString(static_cast<Utils::Errors::CameraError>(code)));
}

namespace {

// A missing member throws system_error with not_found and the member name. The typed getters throw
// the same exception type for a wrong type, so one catch covers both cases.
const boost::json::value& parameter(const boost::json::object& data, const char* name) {
    const boost::json::value* value = data.if_contains(name);
    if (value == nullptr) {
        throw boost::system::system_error(boost::json::error::not_found, name);
    }
    return *value;
}

}  // namespace

std::string stringParameter(const boost::json::object& data, const char* name) {
    const boost::json::value& value = parameter(data, name);
    if (!value.is_string()) {
        throw boost::system::system_error(boost::json::error::not_string, name);
    }
    return std::string(value.get_string());
}

bool boolParameter(const boost::json::object& data, const char* name) {
    const boost::json::value& value = parameter(data, name);
    if (!value.is_bool()) {
        throw boost::system::system_error(boost::json::error::not_bool, name);
    }
    return value.get_bool();
}

// Returns a reference into `data`; it is valid only while `data` lives unchanged.
const boost::json::object& objectParameter(const boost::json::object& data, const char* name) {
    const boost::json::value& value = parameter(data, name);
    if (!value.is_object()) {
        throw boost::system::system_error(boost::json::error::not_object, name);
    }
    return value.get_object();
}

// Seconds since the epoch. The log and picture object names use it, so they differ only once per
// second.
long long unixSeconds() {
    return static_cast<long long>(std::time(nullptr));
}

// strftime returns 0 when the text does not fit the 64 bytes, and an empty string comes back in
// that case. Example: "%Y-%m-%d" gives ten characters.
std::string localTime(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &local);
    return std::string(text, length);
}

// The name is prefix + "XXXXXX" + suffix in the temporary directory, and mkstemps replaces the six
// X characters.
TempFile::TempFile(const std::string& prefix, const std::string& suffix) {
    std::error_code error;
    std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) {
        // No usable temporary directory: created() tells the caller, and the path
        // names where the file was looked for.
        const char* configured = std::getenv("TMPDIR");
        directory = configured != nullptr && *configured != '\0' ? configured : "/tmp";
    }
    path_ = (directory / (prefix + "XXXXXX" + suffix)).string();
    // No file is created in this case, so created() stays false.
    if (error) {
        return;
    }
    // mkstemps rewrites the template in place, so it needs a writable, NUL-terminated copy of
    // path_.
    std::vector<char> name(path_.begin(), path_.end());
    name.push_back('\0');
    // mkstemps creates the file exclusively with mode 0600: no other user reads the
    // secrets or packages in it, and no two tasks or processes share a name.
    fd_ = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    // On failure path_ keeps the template with its X characters, and the callers' error logs show
    // that.
    if (fd_ >= 0) {
        created_ = true;
        path_ = name.data();
    }
}

// Closes a descriptor that write() never closed, and deletes the file unless remove() already has.
// Errors from the delete are ignored.
TempFile::~TempFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (created_ && !removed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

// Retries on EINTR and continues after partial writes. Example: size 10 written as 4 and then 6
// ends complete. The descriptor is closed in every case, so a second call returns false. The
// result is true only when every byte went out and close succeeded.
bool TempFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) {
        return false;
    }
    const char* next = static_cast<const char*>(data);
    bool complete = true;
    while (size > 0) {
        const ssize_t written = ::write(fd_, next, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            complete = false;
            break;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return complete && closed;
}

// Removes only a file this object created, and returns true when there is none. On failure `error`
// gets the message and removed_ stays false, so the destructor tries again.
bool TempFile::remove(std::string& error) {
    if (!created_) {
        return true;
    }
    std::error_code failure;
    std::filesystem::remove(path_, failure);
    if (failure) {
        error = failure.message();
        return false;
    }
    removed_ = true;
    return true;
}

}  // namespace velmora::Engine::Sync::TaskSupport
