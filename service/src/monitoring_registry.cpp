// The cloud registry of stores, devices and device models: one request each on the
// service client, the answer handed back unchanged with a result code.
#include "monitoring_registry.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "device_data_provider.h"
#include "errors.h"
#include "logger.h"
#include "queries.h"
#include "request_members.h"

namespace velmora::Engine::Sync {

// How one registry operation is sent and logged.
struct MonitoringRegistry::Operation {
    const char* name;        // prefix of the outcome lines
    const char* method;      // GET, DELETE, POST or PATCH
    const char* calledLine;  // logged when called (operations with a body log it themselves)
    bool logsOutcome;        // writes the "completed" and "exception" lines
};

namespace {

using Logging::log;

constexpr int kNetworkError = static_cast<int>(Utils::Errors::CameraError::NetworkError);

}  // namespace

MonitoringRegistry::MonitoringRegistry(const MonitoringRun& run, MonitoringStore store)
    : run_(run), store_(store) {}

RegistryResult MonitoringRegistry::call(const Operation& operation, const std::string& path,
                                        const std::string* body, const Query& query) {
    if (operation.calledLine != nullptr) {
        log().info("{}", operation.calledLine);
    }
    // A body that is not a JSON object is the caller's error: it leaves before
    // anything is sent.
    boost::json::value parsed;
    if (body != nullptr) {
        boost::system::error_code error;
        parsed = boost::json::parse(*body, error);
        if (error || !parsed.is_object()) {
            throw Utils::BadRequestError("", "the body is not a JSON object");
        }
    }
    if (operation.calledLine == nullptr) {
        log().info("{}() called, request: {};", operation.name,
                   Logging::shortened(boost::json::serialize(parsed)));
    }
    try {
        const std::string method = operation.method;
        REST::RestClient& client = *run_.client;
        REST::RawResponse response;
        if (method == "GET") {
            response = client.GetWithQuery(path, query);
        } else if (method == "DELETE") {
            response = client.DeleteWithQuery(path, query);
        } else if (method == "POST") {
            response = client.PostWithQuery(path, parsed, query);
        } else {
            response = client.PatchWithQuery(path, parsed, query);
        }
        if (operation.logsOutcome) {
            log().info("{}() completed, response: {};", operation.name, Logging::shortened(response.body));
        }
        return {response.status == 200 ? 0 : kNetworkError, response};
    } catch (const std::exception& error) {
        const std::string text = Logging::reasonOf(error);
        if (operation.logsOutcome) {
            log().error("{}() exception: {};", operation.name, text);
        }
        return {kNetworkError, generate_bad_answer(text.c_str())};
    }
}

REST::RawResponse MonitoringRegistry::generate_bad_answer(const char* what) {
    REST::RawResponse answer;
    answer.status = 502;
    answer.reason = "Bad Gateway";
    boost::json::object body;
    body["error"] = what != nullptr ? what : "";
    answer.body = boost::json::serialize(body);
    return answer;
}

RegistryResult MonitoringRegistry::get_stores_list(const Query& query) {
    static const Operation operation{"get_stores_list", "GET", "get_stores_list() called", true};
    return call(operation, "/api/v1/stores", nullptr, query);
}

RegistryResult MonitoringRegistry::get_stores_types_list(const Query& query) {
    static const Operation operation{"get_stores_types_list", "GET", "get_stores_types_list() called;", true};
    return call(operation, "/api/v1/stores/types", nullptr, query);
}

RegistryResult MonitoringRegistry::get_stores_departments_list(const Query& query) {
    static const Operation operation{"get_stores_departments_list", "GET",
                                     "get_stores_departments_list() called;", true};
    return call(operation, "/api/v1/stores/departments", nullptr, query);
}

RegistryResult MonitoringRegistry::get_stores_regions_list(const Query& query) {
    static const Operation operation{"get_stores_regions_list", "GET", "get_stores_regions_list() called;",
                                     true};
    return call(operation, "/api/v1/stores/regions", nullptr, query);
}

RegistryResult MonitoringRegistry::get_devices_models_list(const Query& query) {
    static const Operation operation{"get_devices_models_list", "GET", "get_devices_models_list() called;",
                                     true};
    return call(operation, "/api/v1/devices/models", nullptr, query);
}

RegistryResult MonitoringRegistry::get_device_list(const Query& query) {
    static const Operation operation{"get_device_list", "GET", "get_device_list() called;", true};
    return call(operation, "/api/v1/devices", nullptr, query);
}

RegistryResult MonitoringRegistry::get_device_info(const std::string& id, const Query& query) {
    static const Operation operation{"get_device_info", "GET", "get_device_info() called;", true};
    return call(operation, "/api/v1/devices/" + id, nullptr, query);
}

RegistryResult MonitoringRegistry::delete_device(const std::string& id, const Query& query) {
    static const Operation operation{"delete_device", "DELETE", "delete_device() called;", true};
    return call(operation, "/api/v1/devices/" + id, nullptr, query);
}

RegistryResult MonitoringRegistry::get_device_attributes(const std::string& id, const Query& query) {
    static const Operation operation{"get_device_attributes", "GET", "get_device_attributes() called;", true};
    return call(operation, "/api/v1/devices/" + id + "/attributes", nullptr, query);
}

RegistryResult MonitoringRegistry::get_device_attributes_list(const std::string& body, const Query& query) {
    static const Operation operation{"get_device_attributes_list", "POST",
                                     "get_device_attributes_list() called;", true};
    return call(operation, "/api/v1/devices/data", &body, query);
}

RegistryResult MonitoringRegistry::create_device(const std::string& body, const Query& query) {
    static const Operation operation{"create_device", "POST", "create_device() called;", false};
    return call(operation, "/api/v1/devices", &body, query);
}

RegistryResult MonitoringRegistry::update_device_data(const std::string& id, const std::string& body,
                                                      const Query& query) {
    static const Operation operation{"update_device_data", "PATCH", "update_device_data() called;", true};
    return call(operation, "/api/v1/devices/" + id, &body, query);
}

RegistryResult MonitoringRegistry::create_device_model(const std::string& body, const Query& query) {
    // Its "called" line carries the request, so it is written after the body was read.
    static const Operation operation{"create_device_model", "POST", nullptr, true};
    return call(operation, "/api/v1/devices/models", &body, query);
}

void MonitoringRegistry::noteSearch(const std::string& state) {
    if (state == search_state_) {
        return;
    }
    search_state_ = state;
    if (!state.empty()) {
        log().warn("{}; searching again every period;", state);
    }
}

std::optional<std::string> MonitoringRegistry::searchDeviceId(DeviceDataProvider& deviceData) {
    // A module that comes up after the agent has no serial number at first, and a
    // device may be registered later: the search goes on every period until one
    // device is found.
    const std::string serial = deviceData.get_serial_number();
    if (serial.empty()) {
        noteSearch("Autosearch device_id: the module reports no serial number");
        return std::nullopt;
    }
    const auto [code, response] = get_device_list(
        {{"serial_number", serial}, {"model", "Velmora Orvix Module"}, {"type", "recognition_module"}});
    if (code != 0) {
        noteSearch("Autosearch device_id: device lookup failed with status " +
                   std::to_string(response.status));
        return std::nullopt;
    }

    std::string id;
    try {
        const boost::json::value parsed = boost::json::parse(response.body);
        const boost::json::array& devices = parsed.as_object().at("data").as_array();
        if (devices.size() != 1) {
            noteSearch(fmt::format("Autosearch device_id: {} devices registered for serial number {}",
                                   devices.size(), serial));
            return std::nullopt;
        }
        const boost::json::value& deviceId = devices.front().as_object().at("id");
        id = deviceId.is_string() ? std::string(deviceId.get_string()) : boost::json::serialize(deviceId);
    } catch (const std::exception& error) {
        noteSearch("Autosearch device_id failed, unreadable device list: " + Logging::reasonOf(error));
        return std::nullopt;
    }
    if (id.empty()) {
        noteSearch("Autosearch device_id: the registry gave an empty id for serial number " + serial);
        return std::nullopt;
    }

    try {
        std::lock_guard<std::mutex> configLock(store_.lock);
        store_.config["velmora_monitoring_device_id"] = id;
        Utils::Queries::upsertConfig(store_.session, "velmora_monitoring_device_id", "string", id);
    } catch (const std::exception& error) {
        log().error("Autosearch device_id failed, device id {} not stored: {};", id,
                    Logging::reasonOf(error));
        return std::nullopt;
    }
    search_state_.clear();
    log().info("Autosearch device_id found device_id={};", id);
    return id;
}

}  // namespace velmora::Engine::Sync
