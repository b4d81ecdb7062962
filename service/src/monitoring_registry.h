#pragma once

// The cloud registry of stores, devices and device models: one request each on the
// run's service client, the answer handed back unchanged with a result code; and the
// worker's search for this device's id by the module's serial number.
//
// The registry calls are one table, one row per call: the registry part sends by
// it, and the local API's /api/monitoring/ pass-through builds its routes from it,
// so a registry call is added in one place.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitoring_run.h"
#include "restclient.h"

namespace velmora::Engine {
class ServiceContext;
}

namespace velmora::Engine::Sync {

class DeviceDataProvider;
class MonitoringDriver;

using Query = std::vector<std::pair<std::string, std::string>>;
// A result code (0 for status 200, -6207 otherwise) with the service's answer, or
// the 502 substitute when no answer came.
using RegistryResult = std::pair<int, REST::RawResponse>;

struct RegistryOperation {
    const char* name;    // the client's operation, prefix of its outcome lines
    const char* method;  // GET, DELETE, POST or PATCH, at the service as locally
    // After "/api/v1/" at the service and "/api/monitoring/" locally; "{id}" stands
    // for a device id.
    const char* path;
    const char* calledLine;  // logged when called (operations with a body log it themselves)
    bool logsOutcome;        // writes the "completed" and "exception" lines
    // The monitoring client's named operation, as the local route calls it.
    RegistryResult (*call)(MonitoringDriver& monitoring, const std::string& id, const std::string& body,
                           const Query& query);
};

// Every row. A row with a fixed segment stands before the "{id}" row it would
// otherwise match, since the routes are tried in this order.
const std::vector<RegistryOperation>& registryOperations();

class MonitoringRegistry {
public:
    // The id found is stored through `context` in the configuration.
    MonitoringRegistry(const MonitoringRun& run, ServiceContext& context);
    MonitoringRegistry(const MonitoringRegistry&) = delete;
    MonitoringRegistry& operator=(const MonitoringRegistry&) = delete;

    // Sends the registry row named `name` (for the device `id` when its path has
    // one, with `body` when the row sends one) and hands back the answer. The
    // driver's named registry operations are this call with their row's name.
    RegistryResult callRegistry(const char* name, const std::string& id, const std::string* body,
                                const Query& query);
    // Status 502 "Bad Gateway" with {"error": what}.
    static REST::RawResponse generate_bad_answer(const char* what);

    // Looks the module's serial number up in the registry; the one device found has
    // its id stored in the configuration and returned. None while the module reports
    // no serial number, the lookup fails, or not exactly one device is registered;
    // each such outcome is logged once, not once per try. Worker thread only.
    std::optional<std::string> searchDeviceId(DeviceDataProvider& deviceData);

private:
    // Logs a changed outcome of the device id search once, not once per period.
    void noteSearch(const std::string& state);

    const MonitoringRun& run_;
    ServiceContext& context_;
    std::string search_state_;  // the search outcome last logged
};

}  // namespace velmora::Engine::Sync
