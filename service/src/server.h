#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/Dynamic/Var.h>

#include "server_runtime.h"
#include "service_context.h"

namespace velmora::Engine::DB {
class SQLiteDB;
}
namespace velmora::Engine::Driver {
class OrvixDriver;
}
namespace velmora::Engine::Sync {
class MonitoringDriver;
}  // namespace velmora::Engine::Sync

namespace velmora::Engine::Test {

class LocalListener;
struct LocalRequest;
struct LocalReply;
struct BodyRules;

using ConfigMap = Engine::ConfigMap;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// One local API request, read completely before any route runs.
struct ApiRequest {
    std::string method;
    std::string uri;                    // path and query as received
    std::vector<std::string> segments;  // path split on "/", empty ones dropped, percent-decoded
    QueryParams query;                  // decoded, in order
    std::string body;
    std::string contentType;  // the request's Content-Type header, "" when absent
    std::string client;       // the caller's address and port, for the log
};

// One complete answer. It is built in full before anything is sent, so a failure
// while building it can still turn into an error status.
struct ApiReply {
    int status = 200;
    std::string reason;  // "" means the standard phrase of the status
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The local API could not bind its address and port: without it the agent is of
// no use, so the process ends rather than stay up looking healthy.
class ListenerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server;
using RouteHandler = std::function<ApiReply(Server&, const ApiRequest&)>;

// A row of the routing table. `path` is matched segment by segment; a segment
// written as "{name}" matches any one segment. With `ignoreExtraSegments` the
// request may have more segments than the path; they are not looked at.
struct Route {
    std::string method;  // "*" matches every method
    std::string path;
    RouteHandler handler;
    bool ignoreExtraSegments = false;
    bool upload = false;  // takes a file: the upload limit applies instead of the JSON one
};

// The local HTTP API: its listener, its routing table and the body limits it
// applies. Everything it serves belongs to the runtime that owns it (see
// ServerRuntime); the methods that act on those objects hand over to it.
class Server {
public:
    // Binds the listener to the address the configuration names and fills the
    // routing table. Throws ListenerError when the address cannot be bound.
    Server(ServerRuntime& runtime, unsigned short port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the HTTP listener: the last component of the runtime to start.
    void Run();
    // Stops the whole service, in the reverse order of its start. Bounded:
    // connections are cut at once, requests waiting on the module end with its
    // deadline. Afterwards RequestsInFlight() tells whether any is still running
    // (the server must then outlive them).
    void Stop();
    int RequestsInFlight() const;

    // Runs on a listener's worker with the whole request read.
    LocalReply HandleSession(LocalRequest& request);

    // (Re)build the runtime objects from the configuration map. One rebuild runs
    // at a time: the re-initialisation lock is the outermost lock of the service.
    void initDriver();
    void initMonitoring();
    // Rebuilds from the configuration map. A rebuild that fails stores the settings
    // of the last rebuild that worked again, rebuilds with them, and then throws
    // Utils::InvalidConfigError naming the key that failed.
    void reinitRuntimeParameters();
    // Asks for initMonitoring on the runtime's own re-initialisation thread and
    // returns at once: the monitoring worker uses this, since the rebuild stops
    // and joins that very worker.
    void requestReinit();

    // Adds rows to the routing table; only before Run.
    void AddRoutes(std::vector<Route> routes);

    // The port actually bound (differs from the requested one only when that was 0).
    unsigned short GetListeningPort() const;
    // Whether the listener and a worker answer a request from this computer within
    // `timeout`: what the service manager's watchdog is fed on. The probe is
    // answered before routing, so it is neither logged nor refused.
    bool AnswersLocally(std::chrono::milliseconds timeout) const;
    // The body limit of the route a request's head names, and the budget of all
    // bodies in flight: asked by the listener before it reads a body.
    BodyRules BodyRulesFor(const LocalRequest& head);

    // The configuration lock: guards the configuration map and every use of the
    // database session. Always the innermost lock.
    std::mutex& GetConfigMutex() { return runtime_.configMutex(); }
    DB::SQLiteDB& GetDatabase() { return runtime_.database(); }
    // The map itself; use it only while holding the configuration lock.
    ConfigMap& GetConfig() { return runtime_.config(); }
    // A copy taken under the configuration lock.
    ConfigMap GetConfigCopy();
    // The configuration map, its lock and the database together, with the helpers
    // that take the lock for one piece of work.
    ServiceContext& GetContext() { return runtime_.context(); }
    // The current driver. A request keeps the copy it took, so a re-initialisation
    // never frees a driver that is still in use.
    std::shared_ptr<Driver::OrvixDriver> GetDriver() const;
    // The current monitoring client, copied like the driver: a request that holds
    // it keeps it alive while a re-initialisation replaces it.
    std::shared_ptr<Sync::MonitoringDriver> GetMonitoring() const;
    // Called by the setting commands after the module accepted a change, so the
    // cloud learns of it at once.
    std::function<void()> AttributesChangedAction();
    // 0 when the cloud client holds an access token, -10002 otherwise.
    int CheckCloudConnection();

    // The runtime's component entries for the listener.
    // Starts accepting connections; logs and rethrows when it cannot.
    void startListening();
    // Cuts the connections off: no request is taken any more.
    void stopAccepting();
    // Waits a bounded time for the requests still running, and says so when some are.
    void finishRequests();
    // The body limits and budget, copied out of the configuration map for the
    // listener: its event loop must never wait on the configuration lock, which
    // requests hold while they use the database. Again at each rebuild.
    void applyBodyLimits();

private:
    const Route* findRoute(const ApiRequest& request) const;
    // The answer to a request the local API refuses before any route runs (a
    // browser page, a missing token), or nothing when it may go on.
    std::optional<ApiReply> refusedCaller(const LocalRequest& request);

    ServerRuntime& runtime_;
    unsigned short port_;
    std::string bind_address_;  // what the listener was bound to
    std::atomic<std::uint64_t> json_body_limit_{0};
    std::atomic<std::uint64_t> upload_limit_{0};
    std::atomic<std::uint64_t> upload_budget_{0};
    std::vector<Route> routes_;
    std::vector<std::vector<std::string>> route_shapes_;  // routes_[i].path split into segments
    std::unique_ptr<LocalListener> listener_;
};

}  // namespace velmora::Engine::Test
