// The cloud registry of stores, devices and device models: one request each on the
// service client, the answer handed back unchanged with a result code.
#include "monitoring_registry.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "device_data_provider.h"
#include "errors.h"
#include "logger.h"
// The table's rows name the monitoring client's operations for the local routes.
#include "monitoring.h"
#include "queries.h"
#include "request_members.h"
#include "service_context.h"

namespace velmora::Engine::Sync {

namespace {

using Logging::log;

// This result code marks any non-200 answer or exception; 0 means the service answered 200.
constexpr int kNetworkError = static_cast<int>(Utils::Errors::CameraError::NetworkError);

using Monitoring = MonitoringDriver;

// The columns are: name, HTTP method, path under "/api/v1/" (with an "{id}" placeholder), the
// "called" log line, whether the outcome is logged, and a forwarder to the MonitoringDriver method
// of the same name. callRegistry here reads the first five.
std::vector<RegistryOperation> buildOperations() {
    return {
        {"get_stores_list", "GET", "stores", "get_stores_list() called", true,
         [](Monitoring& m, const std::string&, const std::string&, const Query& q) {
             return m.get_stores_list(q);
         }},
        {"get_stores_types_list", "GET", "stores/types", "get_stores_types_list() called;", true,
         [](Monitoring& m, const std::string&, const std::string&, const Query& q) {
             return m.get_stores_types_list(q);
         }},
        {"get_stores_departments_list", "GET", "stores/departments", "get_stores_departments_list() called;",
         true,
         [](Monitoring& m, const std::string&, const std::string&, const Query& q) {
             return m.get_stores_departments_list(q);
         }},
        {"get_stores_regions_list", "GET", "stores/regions", "get_stores_regions_list() called;", true,
         [](Monitoring& m, const std::string&, const std::string&, const Query& q) {
             return m.get_stores_regions_list(q);
         }},
        {"get_device_list", "GET", "devices", "get_device_list() called;", true,
         [](Monitoring& m, const std::string&, const std::string&, const Query& q) {
             return m.get_device_list(q);
         }},
        {"get_devices_models_list", "GET", "devices/models", "get_devices_models_list() called;", true,
         [](Monitoring& m, const std::string&, const std::string&, const Query& q) {
             return m.get_devices_models_list(q);
         }},
        {"get_device_info", "GET", "devices/{id}", "get_device_info() called;", true,
         [](Monitoring& m, const std::string& id, const std::string&, const Query& q) {
             return m.get_device_info(id, q);
         }},
        {"get_device_attributes", "GET", "devices/{id}/attributes", "get_device_attributes() called;", true,
         [](Monitoring& m, const std::string& id, const std::string&, const Query& q) {
             return m.get_device_attributes(id, q);
         }},
        {"get_device_attributes_list", "POST", "devices/data", "get_device_attributes_list() called;", true,
         [](Monitoring& m, const std::string&, const std::string& body, const Query& q) {
             return m.get_device_attributes_list(body, q);
         }},
        // Its "called" line carries the request, so it is written after the body was read.
        {"create_device_model", "POST", "devices/models", nullptr, true,
         [](Monitoring& m, const std::string&, const std::string& body, const Query& q) {
             return m.create_device_model(body, q);
         }},
        {"create_device", "POST", "devices", "create_device() called;", false,
         [](Monitoring& m, const std::string&, const std::string& body, const Query& q) {
             return m.create_device(body, q);
         }},
        {"update_device_data", "PATCH", "devices/{id}", "update_device_data() called;", true,
         [](Monitoring& m, const std::string& id, const std::string& body, const Query& q) {
             return m.update_device_data(id, body, q);
         }},
        {"delete_device", "DELETE", "devices/{id}", "delete_device() called;", true,
         [](Monitoring& m, const std::string& id, const std::string&, const Query& q) {
             return m.delete_device(id, q);
         }},
    };
}

// The search is linear over the table's thirteen rows. An unknown name is a programming error and
// throws instead of giving a result code.
const RegistryOperation& operationNamed(const std::string& name) {
    for (const auto& operation : registryOperations()) {
        if (name == operation.name) {
            return operation;
        }
    }
    throw std::logic_error("No registry operation " + name);
}

// The row's path at the service, with the device id in place of "{id}".
std::string servicePath(const RegistryOperation& operation, const std::string& id) {
    // "devices/{id}/attributes" with id "42" gives "/api/v1/devices/42/attributes". Only the first
    // "{id}" is replaced, and the id is inserted unescaped. Rows without "{id}" ignore `id`.
    std::string path = std::string("/api/v1/") + operation.path;
    const std::string::size_type at = path.find("{id}");
    if (at != std::string::npos) {
        path.replace(at, 4, id);
    }
    return path;
}

}  // namespace

const std::vector<RegistryOperation>& registryOperations() {
    // The table is built once, on first use; C++11 makes this function-local static initialization
    // thread-safe.
    static const std::vector<RegistryOperation> operations = buildOperations();
    return operations;
}

// Only references are kept; the run and the context must outlive the registry.
MonitoringRegistry::MonitoringRegistry(const MonitoringRun& run, ServiceContext& context)
    : run_(run), context_(context) {}

RegistryResult MonitoringRegistry::callRegistry(const char* name, const std::string& id,
                                                const std::string* body, const Query& query) {
    const RegistryOperation& operation = operationNamed(name);
    const std::string path = servicePath(operation, id);
    // Rows with a fixed line log it before the body is checked, even if the body is then rejected.
    if (operation.calledLine != nullptr) {
        log().info("{}", operation.calledLine);
    }
    // A body that is not a JSON object is the caller's error: it leaves before
    // anything is sent.
    boost::json::value parsed;
    // A null body, as on GET and DELETE, leaves `parsed` as JSON null.
    if (body != nullptr) {
        boost::system::error_code error;
        parsed = boost::json::parse(*body, error);
        if (error || !parsed.is_object()) {
            // This is thrown outside the try below, so it reaches the caller instead of becoming a
            // 502 result.
            throw Utils::BadRequestError("", "the body is not a JSON object");
        }
    }
    if (operation.calledLine == nullptr) {
        // Without a body the request prints as "null".
        log().info("{}() called, request: {};", operation.name,
                   Logging::shortened(boost::json::serialize(parsed)));
    }
    try {
        const std::string method = operation.method;
        REST::RestClient& client = *run_.client;
        REST::RawResponse response;
        // Any method other than GET, DELETE or POST is sent as PATCH; in the table that is only
        // update_device_data.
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
        // Any status but 200, even 201 or 204, gives kNetworkError. The response itself is
        // returned unchanged, so the caller sees the real status and body.
        return {response.status == 200 ? 0 : kNetworkError, response};
    } catch (const std::exception& error) {
        const std::string text = Logging::reasonOf(error);
        if (operation.logsOutcome) {
            log().error("{}() exception: {};", operation.name, text);
        }
        // An exception from the client becomes a made-up 502 answer carrying the reason.
        return {kNetworkError, generate_bad_answer(text.c_str())};
    }
}

REST::RawResponse MonitoringRegistry::generate_bad_answer(const char* what) {
    REST::RawResponse answer;
    answer.status = 502;
    answer.reason = "Bad Gateway";
    boost::json::object body;
    // The body is {"error": what}; a null `what` becomes an empty string, and serialize escapes
    // the text.
    body["error"] = what != nullptr ? what : "";
    answer.body = boost::json::serialize(body);
    return answer;
}

void MonitoringRegistry::noteSearch(const std::string& state) {
    // Only a change of state warns, so a search failing the same way every period logs once. An
    // empty state resets quietly.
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
    // The registry is filtered by this module's serial number, model and type.
    const auto [code, response] = callRegistry(
        "get_device_list", "", nullptr,
        {{"serial_number", serial}, {"model", "Velmora Orvix Module"}, {"type", "recognition_module"}});
    // A non-zero code means a non-200 answer or an exception; the latter shows status 502.
    if (code != 0) {
        noteSearch("Autosearch device_id: device lookup failed with status " +
                   std::to_string(response.status));
        return std::nullopt;
    }

    std::string id;
    try {
        // Invalid JSON, or a body without a "data" array, throws here and is caught below.
        const boost::json::value parsed = boost::json::parse(response.body);
        const boost::json::array& devices = parsed.as_object().at("data").as_array();
        // Zero devices or more than one (say 2 under one serial) means no pick; the search repeats
        // next period.
        if (devices.size() != 1) {
            noteSearch(fmt::format("Autosearch device_id: {} devices registered for serial number {}",
                                   devices.size(), serial));
            return std::nullopt;
        }
        const boost::json::value& deviceId = devices.front().as_object().at("id");
        // A string id is used as is; a numeric id 17 is serialized to "17".
        id = deviceId.is_string() ? std::string(deviceId.get_string()) : boost::json::serialize(deviceId);
    } catch (const std::exception& error) {
        noteSearch("Autosearch device_id failed, unreadable device list: " + Logging::reasonOf(error));
        return std::nullopt;
    }
    // An id that is an empty string is rejected, like no device at all.
    if (id.empty()) {
        noteSearch("Autosearch device_id: the registry gave an empty id for serial number " + serial);
        return std::nullopt;
    }

    try {
        // The configuration map is updated before the stored row, inside the same session call.
        context_.withSession([&](Poco::Data::Session& session) {
            context_.config()["velmora_monitoring_device_id"] = id;
            Utils::Queries::upsertConfig(session, "velmora_monitoring_device_id", "string", id);
        });
    } catch (const std::exception& error) {
        log().error("Autosearch device_id failed, device id {} not stored: {};", id,
                    Logging::reasonOf(error));
        // No id is returned, so the search runs again next period; the search state is left as it
        // was.
        return std::nullopt;
    }
    // Cleared so that any later failure warns again, even with a text seen before.
    search_state_.clear();
    log().info("Autosearch device_id found device_id={};", id);
    return id;
}

}  // namespace velmora::Engine::Sync
