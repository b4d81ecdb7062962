#pragma once

// The cloud registry of stores, devices and device models, one row per call: the
// monitoring client's named operations and the local API's /api/monitoring/
// pass-through both read this table, so a registry call is added in one place.

#include <string>
#include <vector>

#include "monitoring.h"

namespace velmora::Engine::Sync {

struct RegistryOperation {
    const char* name;    // the client's operation, prefix of its outcome lines
    const char* method;  // GET, DELETE, POST or PATCH, at the service as locally
    // After "/api/v1/" at the service and "/api/monitoring/" locally; "{id}" stands
    // for a device id.
    const char* path;
    const char* calledLine;  // logged when called (operations with a body log it themselves)
    bool logsOutcome;        // writes the "completed" and "exception" lines
    // The client's named operation, as the local route calls it.
    RegistryResult (*call)(MonitoringDriver& monitoring, const std::string& id, const std::string& body,
                           const Query& query);
};

// Every row. A row with a fixed segment stands before the "{id}" row it would
// otherwise match, since the routes are tried in this order.
const std::vector<RegistryOperation>& registryOperations();

}  // namespace velmora::Engine::Sync
