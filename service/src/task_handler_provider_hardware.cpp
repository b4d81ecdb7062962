// "exec_command": one module command by name through the command catalogue, and
// the camera pictures it may produce, stored in object storage.
#include <cstdint>
#include <filesystem>
#include <sstream>

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/StreamCopier.h>
#include <boost/json/value.hpp>

#include "driver.h"
#include "driver_converter.h"
#include "errors.h"
#include "json_convert.h"
#include "logger.h"
#include "module_commands.h"
#include "s3client_provider.h"
#include "service_context.h"
#include "task_handler_provider.h"
#include "task_handler_provider_internal.h"

namespace velmora::Engine::Sync {

using Engine::Logging::log;
using namespace TaskSupport;
using namespace Utils::Errors;

namespace {

HardwareException moduleRefused(int code) {
    return HardwareException(std::to_string(code),
                             "Ошибка при выполнении команды. " + toString(static_cast<CameraError>(code)));
}

// Returns the raw bytes, which may include NUL characters.
std::string decodeBase64(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    // Without this the decoder's error would only set badbit and cut the picture short.
    decoder.exceptions(std::ios::badbit);
    std::string bytes;
    Poco::StreamCopier::copyToString(decoder, bytes);
    return bytes;
}

}  // namespace

void TaskHandlerProvider::handleHardware(Utils::Models::Task& task) {
    stringParameter(task.data, "kind");  // required by the task's form; its value selects nothing
    const std::string name = stringParameter(task.data, "cmd");
    // All parameters are read before the driver is locked, so a malformed task fails with the JSON
    // error even when the module is gone.
    const Poco::JSON::Object::Ptr body =
        Utils::convertJsonBoost2Poco(objectParameter(task.data, "args")).extract<Poco::JSON::Object::Ptr>();
    auto driver = lockDriver("driver_instance_ expired; cannot exec handleHardware;");

    // findModuleCommand gives null for an unknown name. A known command that does not run remotely
    // is refused with the same code, so the service cannot tell the two cases apart.
    const Utils::ModuleCommand* command = Utils::findModuleCommand(name);
    // Uploads need a multipart body, and packages a file name, that a task does not carry.
    if (command == nullptr || !Utils::runsAsRemoteCommand(*command)) {
        log().warn("Unknown hardware command: {}", name);
        throw HardwareException("UNKNOWN_HARDWARE_COMMAND", "");
    }
    // The call carries the driver, the shared context and the body. Its attributesChanged stays
    // empty unless it is set below.
    Utils::CommandCall call{driver, context_, body, nullptr, {}, {}};
    // A picture command returns the code and raw bytes directly. A nonzero code throws before
    // anything is uploaded, and on success the result holds only the URL.
    if (command->answer == Utils::CommandAnswer::Picture) {
        auto [code, picture] = command->picture(call);
        if (code != 0) {
            throw moduleRefused(code);
        }
        // false because the picture is already raw bytes.
        const std::string url = saveImageToS3(picture, false);
        task.result = boost::json::object{{"url", url}};
        return;
    }
    if (command->changesAttributes) {
        call.attributesChanged = attributes_changed_;
    }
    // The answer must be an object with a numeric "code" member; otherwise as_object or at throws.
    boost::json::value answer = Utils::convertPoco2Boost(command->run(call));
    boost::json::object& envelope = answer.as_object();
    const int code = static_cast<int>(envelope.at("code").to_number<std::int64_t>());
    if (code != 0) {
        // On refusal the whole envelope is left in task.result when the exception leaves.
        task.result = envelope;
        throw moduleRefused(code);
    }
    // The picture in data.image goes to object storage. Its URL goes to result["url"], and the
    // image member is erased from the answer in place through the references. Example:
    // {"code":0,"data":{"image":"…","x":1}} gives result
    // {"url":…,"value":{"code":0,"data":{"x":1}}}.
    if (command->remotePicture == Utils::RemotePicture::ImageMember) {
        boost::json::object& data = envelope.at("data").as_object();
        const std::string url = saveImageToS3(stringParameter(data, "image"), true);
        task.result["url"] = url;
        data.erase("image");
    }
    // answer is moved last, after the envelope and data references are no longer used.
    task.result["value"] = std::move(answer);
}

// Unlike lockStorage, a missing storage becomes a HardwareException with its own code, in line
// with the image error codes.
std::string TaskHandlerProvider::saveImageToS3(const std::string& data, const bool& isBase64) {
    auto storage = storage_.lock();
    if (!storage) {
        log().error("S3ClientProvider expired; cannot upload camera's photo to S3.");
        throw HardwareException(
            "S3_INSTANCE_EXPIRED",
            "Истекло время жизни ресурса для отправки в файловое хранилище, требуется переинициализация");
    }
    std::string decoded;
    if (isBase64) {
        // Poco decoding errors and any other std::exception both become BASE64_DECODE_FAILED, with
        // the library's text added.
        try {
            decoded = decodeBase64(data);
        } catch (const Poco::Exception& e) {
            log().error("Failed to decode base64 image: {}", e.displayText());
            throw HardwareException("BASE64_DECODE_FAILED",
                                    "Ошибка декодирования base64 изображения: " + e.displayText());
        } catch (const std::exception& e) {
            log().error("Failed to decode base64 image: {}", Logging::reasonOf(e));
            throw HardwareException("BASE64_DECODE_FAILED",
                                    std::string("Ошибка декодирования base64 изображения: ") + e.what());
        }
    }
    const std::string& picture = isBase64 ? decoded : data;
    // The local time to the second goes into the name before the X characters. The file is deleted
    // when `file` leaves scope, after the upload.
    TempFile file("orvix_" + localTime("%Y%m%d_%H%M%S") + "_", ".jpg");
    if (!file.created() || !file.write(picture.data(), picture.size())) {
        log().error("Failed to open image file for writing: {}", file.path());
        throw HardwareException("IMAGE_ACCESS_ERROR",
                                "Не удалось открыть изображение для записи: " + file.path());
    }
    std::error_code missing;
    if (!std::filesystem::is_regular_file(file.path(), missing)) {
        log().error("Image file not found: {}", file.path());
        throw HardwareException("IMAGE_NOT_FOUND", "Изображение не найдено по пути: " + file.path());
    }
    // deviceId takes the configuration lock and may throw std::out_of_range after the file was
    // written; the TempFile destructor still removes the file.
    const std::string key =
        getDefaultObjkey(deviceId(), "CameraScreens/" + std::to_string(unixSeconds()) + ".jpeg");
    std::string url;
    if (!storage->uploadFile(file.path(), key, url, true)) {
        log().error("Failed to upload image file to S3: {}", key);
        throw HardwareException("S3_UPLOAD_FAILED", "Не удалось загрузить изображение на адрес " + key);
    }
    return url;
}

}  // namespace velmora::Engine::Sync
