// The cloud registry as the local API passes it through: /api/monitoring/...,
// one route per row of the registry table, each one registry call on the current
// monitoring client. Method and the exact number of segments must both match.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "monitoring.h"
#include "monitoring_registry.h"
#include "restclient.h"
#include "route_helpers.h"
#include "routes.h"

namespace velmora::Engine::Test {
namespace {

using Monitoring = Sync::MonitoringDriver;

// The segment after /api/monitoring/devices/.
const std::string& deviceId(const ApiRequest& request) {
    return request.segments.at(3);
}

// {"code": code, "data": the service's answer}. A refused call carries the
// service's status and reason (or the 502 substitute when it gave no answer). An
// answer that is not a JSON object throws before anything is sent.
ApiReply passThrough(const Sync::RegistryResult& result) {
    const auto& [code, response] = result;
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr data = parser.parse(response.body).extract<Poco::JSON::Object::Ptr>();
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
    answer->set("code", code);
    answer->set("data", data);
    ApiReply reply = jsonReply(answer);
    if (code != 0) {
        reply.status = response.status;
        reply.reason = response.reason;
    }
    return reply;
}

// The device id is the segment after /api/monitoring/devices/ when the row has one;
// the body goes to the rows that send one.
Route registryRoute(const Sync::RegistryOperation& operation) {
    const bool hasId = std::string(operation.path).find("{id}") != std::string::npos;
    return Route{
        operation.method, std::string("/api/monitoring/") + operation.path,
        [&operation, hasId](Server& server, const ApiRequest& request) {
            std::shared_ptr<Monitoring> monitoring = server.GetMonitoring();
            if (!monitoring) {
                // The service is stopping: there is no client to ask.
                return passThrough({-6207, Monitoring::generate_bad_answer("monitoring client stopped")});
            }
            static const std::string kNone;
            return passThrough(
                operation.call(*monitoring, hasId ? deviceId(request) : kNone, request.body, request.query));
        }};
}

}  // namespace

std::vector<Route> monitoringRoutes() {
    // The registry table lives as long as the process, so a route may keep a reference to its row.
    std::vector<Route> routes;
    for (const Sync::RegistryOperation& operation : Sync::registryOperations()) {
        routes.push_back(registryRoute(operation));
    }
    return routes;
}

}  // namespace velmora::Engine::Test
