#pragma once

// The cloud registry of stores, devices and device models: one request each on the
// run's service client, the answer handed back unchanged with a result code; and the
// worker's search for this device's id by the module's serial number.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitoring_run.h"
#include "restclient.h"

namespace velmora::Engine::Sync {

class DeviceDataProvider;

using Query = std::vector<std::pair<std::string, std::string>>;
// A result code (0 for status 200, -6207 otherwise) with the service's answer, or
// the 502 substitute when no answer came.
using RegistryResult = std::pair<int, REST::RawResponse>;

class MonitoringRegistry {
public:
    // The id found is stored in `store`'s configuration.
    MonitoringRegistry(const MonitoringRun& run, MonitoringStore store);
    MonitoringRegistry(const MonitoringRegistry&) = delete;
    MonitoringRegistry& operator=(const MonitoringRegistry&) = delete;

    RegistryResult get_stores_list(const Query& query);
    RegistryResult get_stores_types_list(const Query& query);
    RegistryResult get_stores_departments_list(const Query& query);
    RegistryResult get_stores_regions_list(const Query& query);
    RegistryResult get_devices_models_list(const Query& query);
    RegistryResult get_device_list(const Query& query);
    RegistryResult get_device_info(const std::string& id, const Query& query);
    RegistryResult delete_device(const std::string& id, const Query& query);
    RegistryResult get_device_attributes(const std::string& id, const Query& query);
    RegistryResult get_device_attributes_list(const std::string& body, const Query& query);
    RegistryResult create_device(const std::string& body, const Query& query);
    RegistryResult update_device_data(const std::string& id, const std::string& body, const Query& query);
    RegistryResult create_device_model(const std::string& body, const Query& query);
    // Status 502 "Bad Gateway" with {"error": what}.
    static REST::RawResponse generate_bad_answer(const char* what);

    // Looks the module's serial number up in the registry; the one device found has
    // its id stored in the configuration and returned. None while the module reports
    // no serial number, the lookup fails, or not exactly one device is registered;
    // each such outcome is logged once, not once per try. Worker thread only.
    std::optional<std::string> searchDeviceId(DeviceDataProvider& deviceData);

private:
    struct Operation;

    RegistryResult call(const Operation& operation, const std::string& path, const std::string* body,
                        const Query& query);
    // Logs a changed outcome of the device id search once, not once per period.
    void noteSearch(const std::string& state);

    const MonitoringRun& run_;
    MonitoringStore store_;
    std::string search_state_;  // the search outcome last logged
};

}  // namespace velmora::Engine::Sync
