/*
 * Runs the local HTTP API: it binds a listener to the configured address, keeps a routing table
 * filled from the route groups, and turns each request into one complete reply. A request goes
 * through a shortcut for the watchdog probe, then the caller check, then the first matching route,
 * whose exceptions become 400 or 500 replies. Unmatched paths under /api get a 404, and other
 * unmatched paths get no answer. Body limits are copied into atomics so the listener can read them
 * without the configuration lock. Rebuilds, start, stop and the runtime objects are handed over to
 * ServerRuntime.
 */
#include "server.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/URI.h>

#include "errors.h"
#include "local_api_access.h"
#include "local_api_settings.h"
#include "local_listener.h"
#include "logger.h"
#include "monitoring.h"
#include "request_members.h"
#include "route_helpers.h"
#include "routes.h"

namespace velmora::Engine::Test {
namespace {

using Logging::log;

// The watchdog's probe (Server::AnswersLocally) names itself so.
const char* const kLocalProbeAgent = "orvix-agent-watchdog";

// Method, URI, path segments, query and content type: what routing needs. A
// target that is not a URI leaves the segments empty, which no route matches.
ApiRequest readHead(const LocalRequest& request) {
    ApiRequest parsed;
    parsed.method = request.method;
    parsed.uri = request.target;
    // Poco::URI throws on a malformed target, such as a bad percent escape; clearing drops any
    // partial split so the request falls through to no route.
    try {
        Poco::URI uri(parsed.uri);
        uri.getPathSegments(parsed.segments);
        parsed.query = uri.getQueryParameters();
    } catch (const Poco::Exception&) {
        parsed.segments.clear();
        parsed.query.clear();
    }
    const std::string* contentType = request.header("Content-Type");
    parsed.contentType = contentType != nullptr ? *contentType : "";
    parsed.client = request.peer;
    return parsed;
}

// Printed only for requests that no route matched.
void trace(const ApiRequest& request) {
    std::cout << "[HandleSession] Received request for endpoint: " << request.uri << std::endl;
    if (request.contentType.empty()) {
        std::cout << "[HandleSession] Content-Type: not specified" << std::endl;
    } else {
        std::cout << "[HandleSession] Content-Type: " << request.contentType << std::endl;
    }
}

// A pattern like "{name}" matches any one segment, for example "photo.jpg". A lone "{" is one
// character and is compared literally, while "{}" already counts as a placeholder.
bool segmentMatches(const std::string& pattern, const std::string& segment) {
    return (pattern.size() >= 2 && pattern.front() == '{' && pattern.back() == '}') || pattern == segment;
}

// Content-Type goes first, followed by the route's own headers, for example WWW-Authenticate on a
// 401.
LocalReply toLocal(ApiReply reply) {
    LocalReply local;
    local.status = reply.status;
    local.reason = std::move(reply.reason);
    local.headers.emplace_back("Content-Type", std::move(reply.contentType));
    for (auto& header : reply.headers) {
        local.headers.push_back(std::move(header));
    }
    local.body = std::move(reply.body);
    return local;
}

}  // namespace

Server::Server(ServerRuntime& runtime, unsigned short port) : runtime_(runtime), port_(port) {
    // Bound once the configuration is loaded: it names the address to listen on.
    ListenerSettings listener;
    // The bind address is read under the configuration lock; it is kept in bind_address_ so
    // AnswersLocally can reach the same address later.
    GetContext().withConfig([&listener](const ConfigMap& config) {
        listener.bindAddress = Utils::readLocalApiSettings(config).bindAddress;
    });
    bind_address_ = listener.bindAddress;
    // Limits must be set before the listener exists, because the listener asks BodyRulesFor before
    // it reads a body.
    applyBodyLimits();
    listener.port = port_;
    try {
        listener_ = std::make_unique<LocalListener>(
            listener, [this](LocalRequest& request) { return HandleSession(request); },
            [this](const LocalRequest& head) { return BodyRulesFor(head); });
    } catch (const std::exception& e) {
        throw ListenerError("Local API cannot listen on " + listener.bindAddress + ":" +
                            std::to_string(port_) + ": " + e.what());
    }
    // The bound port is logged rather than port_, since a requested port of 0 is replaced by the
    // one actually bound.
    log().info("Local API listens on {}:{} with {} workers;", listener.bindAddress, GetListeningPort(),
               listener_->workers());

    // findRoute takes the first match in insertion order, so where paths overlap these module
    // command routes win over the later groups.
    AddRoutes(moduleCommandRoutes());
    AddRoutes(agentRoutes());
    AddRoutes(monitoringRoutes());
    AddRoutes(statusPageRoutes());
}

// The runtime owns the server and stops the service before it lets it go.
Server::~Server() = default;

void Server::applyBodyLimits() {
    GetContext().withConfig([this](const ConfigMap& config) {
        const Utils::LocalApiSettings settings = Utils::readLocalApiSettings(config);
        json_body_limit_ = settings.maxJsonBodyBytes;
        upload_limit_ = settings.maxUploadBytes;
        upload_budget_ = settings.uploadBudgetBytes;
    });
}

void Server::initDriver() {
    runtime_.initDriver();
}

void Server::initMonitoring() {
    runtime_.initMonitoring();
}

void Server::reinitRuntimeParameters() {
    runtime_.reinitRuntimeParameters();
}

void Server::requestReinit() {
    runtime_.requestReinit();
}

ConfigMap Server::GetConfigCopy() {
    return GetContext().copyConfig();
}

std::shared_ptr<Driver::OrvixDriver> Server::GetDriver() const {
    return runtime_.driver();
}

std::shared_ptr<Sync::MonitoringDriver> Server::GetMonitoring() const {
    return runtime_.monitoring();
}

std::function<void()> Server::AttributesChangedAction() {
    // The same notifier the task handlers use: it marks whichever device data
    // provider is current when the module accepted the change.
    return runtime_.attributesChanged();
}

int Server::CheckCloudConnection() {
    std::shared_ptr<Sync::MonitoringDriver> monitoring = GetMonitoring();
    // There is no monitoring client while the service is stopping, and that case reports the same
    // code as "no access token".
    return monitoring ? monitoring->check_connect() : -10002;
}

void Server::Run() {
    runtime_.run();
}

void Server::Stop() {
    runtime_.stop();
}

void Server::startListening() {
    // Only Poco exceptions are logged here; others propagate without a log line.
    try {
        listener_->start();
    } catch (const Poco::Exception& e) {
        log().error("Failed to start server: {};", e.displayText());
        throw;
    }
    log().info("Server started on port {};", port_);
}

void Server::stopAccepting() {
    listener_->stopAccepting();
}

void Server::finishRequests() {
    // Returns after at most 8 seconds even when requests remain; the caller only gets the warning.
    if (!listener_->waitIdle(std::chrono::seconds(8))) {
        log().warn("Requests still in flight at shutdown;");
    }
}

int Server::RequestsInFlight() const {
    // A zero wait works as a poll, so this answers 1 or 0 and is not a count. It is 0 when there
    // is no listener.
    return listener_ && !listener_->waitIdle(std::chrono::milliseconds(0)) ? 1 : 0;
}

void Server::AddRoutes(std::vector<Route> routes) {
    for (auto& route : routes) {
        std::vector<std::string> shape;
        // Shapes are split once here, and route_shapes_[i] stays paired with routes_[i] because
        // both vectors grow together.
        Poco::URI(route.path).getPathSegments(shape);
        route_shapes_.push_back(std::move(shape));
        routes_.push_back(std::move(route));
    }
}

unsigned short Server::GetListeningPort() const {
    return listener_->port();
}

// Settings are read again for every request, so a changed origin list or token applies without a
// restart. Headers become optionals so decideAccess can tell an absent header from an empty one.
std::optional<ApiReply> Server::refusedCaller(const LocalRequest& request) {
    CallerHeaders caller;
    caller.method = request.method;
    auto header = [&request](const char* name) -> std::optional<std::string> {
        const std::string* value = request.header(name);
        return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
    };
    caller.origin = header("Origin");
    caller.fetchSite = header("Sec-Fetch-Site");
    caller.authorization = header("Authorization");
    caller.host = header("Host");
    Utils::LocalApiSettings settings;
    GetContext().withConfig(
        [&settings](const ConfigMap& config) { settings = Utils::readLocalApiSettings(config); });
    const AccessDecision decision =
        decideAccess(caller, settings.allowedOrigins, settings.token, hostNamesThisMachine);
    switch (decision.access) {
        case Access::Allowed:
            return std::nullopt;
        case Access::Forbidden:
            return errorReply(403, decision.reason);
        case Access::Unauthorized: {
            ApiReply reply = errorReply(401, decision.reason);
            // Tells the client that a bearer token is expected.
            reply.headers.emplace_back("WWW-Authenticate", "Bearer");
            return reply;
        }
    }
    return std::nullopt;
}

bool Server::AnswersLocally(std::chrono::milliseconds timeout) const {
    try {
        Poco::Net::IPAddress bound(bind_address_);
        std::string host = bind_address_;
        if (bound.isWildcard() || bound.isLoopback()) {
            host = bound.family() == Poco::Net::IPAddress::IPv6 ? "::1" : "127.0.0.1";
        }
        Poco::Net::HTTPClientSession session(Poco::Net::SocketAddress(host, GetListeningPort()));
        session.setTimeout(
            Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
        Poco::Net::HTTPRequest probe(Poco::Net::HTTPRequest::HTTP_GET, "/api",
                                     Poco::Net::HTTPMessage::HTTP_1_1);
        probe.set("User-Agent", kLocalProbeAgent);
        session.sendRequest(probe);
        Poco::Net::HTTPResponse answer;
        session.receiveResponse(answer);
        // Only the 204 that HandleSession gives the probe counts. A timeout, an unparsable bind
        // address or any other exception means false.
        return answer.getStatus() == Poco::Net::HTTPResponse::HTTP_NO_CONTENT;
    } catch (const std::exception&) {
        return false;
    }
}

BodyRules Server::BodyRulesFor(const LocalRequest& head) {
    // Only the head is known at this point; the body is not read yet. Upload routes get the upload
    // limit, and every other request, matched or not, gets the JSON limit.
    const Route* route = findRoute(readHead(head));
    BodyRules rules;
    rules.limit = route != nullptr && route->upload ? upload_limit_.load() : json_body_limit_.load();
    rules.budget = upload_budget_;
    return rules;
}

const Route* Server::findRoute(const ApiRequest& request) const {
    for (size_t r = 0; r < routes_.size(); ++r) {
        const Route& route = routes_[r];
        const std::vector<std::string>& shape = route_shapes_[r];
        if (route.method != "*" && route.method != request.method) {
            continue;
        }
        // Example: the shape ["api","{name}"] does not match /api/foo/bar (three segments) unless
        // the route sets ignoreExtraSegments.
        bool countFits = route.ignoreExtraSegments ? request.segments.size() >= shape.size()
                                                   : request.segments.size() == shape.size();
        if (!countFits) {
            continue;
        }
        bool matches = true;
        for (size_t i = 0; i < shape.size() && matches; ++i) {
            matches = segmentMatches(shape[i], request.segments[i]);
        }
        if (matches) {
            return &route;
        }
    }
    return nullptr;
}

LocalReply Server::HandleSession(LocalRequest& request) {
    const std::string* agent = request.header("User-Agent");
    // The probe is answered before logging, the caller check and routing, and only when it comes
    // from loopback.
    if (agent != nullptr && *agent == kLocalProbeAgent && request.peerIsLoopback) {
        LocalReply probe;
        probe.status = 204;
        return probe;
    }
    log().info("Incoming {} request to {};", request.method, Logging::shortened(request.target));
    ApiRequest parsed = readHead(request);
    // The body is moved out, so request.body is empty from here on; refusedCaller reads only
    // headers.
    parsed.body = std::move(request.body);

    if (std::optional<ApiReply> refused = refusedCaller(request)) {
        log().warn("Request {} {} from {} refused: {};", parsed.method, parsed.uri, parsed.client,
                   refused->body);
        return toLocal(std::move(*refused));
    }

    const Route* route = findRoute(parsed);
    if (route != nullptr) {
        ApiReply reply;
        // Nothing was sent yet, so the client gets a clean error instead of a
        // truncated answer.
        try {
            reply = route->handler(*this, parsed);
        } catch (const Utils::BadRequestError& e) {
            log().warn("Request to {} refused: {};", parsed.uri, e.message());
            reply = errorReply(400, e.problem(), e.member());
        } catch (const Poco::Exception& e) {
            log().error("HandleSession() exception: {};", e.displayText());
            reply = errorReply(500, "internal error: " + e.displayText());
        } catch (const std::exception& e) {
            log().error("HandleSession() exception: {};", e.what());
            reply = errorReply(500, std::string("internal error: ") + e.what());
        }
        return toLocal(std::move(reply));
    }

    trace(parsed);
    // Only paths under /api get a 404; any other path falls through to no answer at all.
    bool underApi = !parsed.segments.empty() && parsed.segments.front() == "api";
    if (underApi) {
        return toLocal(ApiReply{404, "Not Found", "application/octet-stream", {}, {}});
    }
    // Nothing answers here; close the connection so a keep-alive client is not
    // left waiting for an answer that never comes.
    LocalReply none;
    none.answer = false;
    return none;
}

}  // namespace velmora::Engine::Test
