#include "monitoring_bench.h"

#include <boost/json.hpp>

#include <Poco/Net/HTTPResponse.h>

#include "device_data_provider.h"
#include "monitoring.h"
#include "queries.h"
#include "s3client_provider.h"

namespace orvix::test {

CannedReply jsonReply(int status, const std::string& body) {
    return CannedReply{
        status,
        Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status)),
        "application/json", body};
}

std::string standardTokenAnswer(const std::string& accessToken, long long expiresIn) {
    boost::json::object answer;
    answer["access_token"] = accessToken;
    answer["expires_in"] = expiresIn;
    answer["token_type"] = "Bearer";
    return boost::json::serialize(answer);
}

std::string fullTokenAnswer(const std::string& accessToken, long long expiresIn,
                            const std::string& refreshToken) {
    boost::json::object answer;
    answer["access_token"] = accessToken;
    answer["expires_in"] = expiresIn;
    // Only the access token, its expiry and the refresh token vary; the other four fields are
    // fixed.
    answer["refresh_expires_in"] = 1800;
    answer["refresh_token"] = refreshToken;
    answer["token_type"] = "Bearer";
    answer["session_state"] = "state-1";
    answer["scope"] = "profile email";
    return boost::json::serialize(answer);
}

bool isTokenRequest(const RecordedRequest& request) {
    // Exact comparison, so a URI carrying a query string does not count.
    return request.uri == "/auth/realms/Velmora/protocol/openid-connect/token";
}

std::vector<std::string> RecordingTaskHandlers::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void RecordingTaskHandlers::record(const std::string& handler, Task& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(handler);
    }
    if (action) {
        action(handler, task);
    }
}

MonitoringBench::MonitoringBench() {
    // database_, config_ and lock_ are declared before driver_, so all three exist when the driver
    // is given them.
    config_ = velmora::Utils::Queries::getAllConfigs(database_.session());
    driver_ = std::make_unique<velmora::Engine::Sync::MonitoringDriver>(database_.session(), config_, lock_);
}

// Defaulted here, where MonitoringDriver is a complete type, because unique_ptr needs the full
// type to destroy it.
MonitoringBench::~MonitoringBench() = default;

void MonitoringBench::start(RecordingServer& service, const MonitoringSetup& setup) {
    driver_->setMonitoringSettings("velmora", "127.0.0.1", std::to_string(service.port()), setup.gettingTasks,
                                   setup.imageSending, setup.periodMs, setup.secret, setup.deviceId,
                                   setup.imagesFolder, setup.storage, setup.tasks, setup.deviceData,
                                   setup.reinit);
}

void MonitoringBench::configureStopped(RecordingServer& service, const MonitoringSetup& setup,
                                       RecordingServer::Responder responder) {
    // The worker that runs between start and stop gets 503 on every request.
    service.setResponder([](const RecordedRequest&) { return jsonReply(503, ""); });
    start(service, setup);
    driver_->stop();
    // The peer records on threads of its own: a request the worker sent before the
    // stop may not be recorded yet (under load it was not), and would later pass for
    // one the test made.
    service.waitIdle(std::chrono::seconds(2));
    // Everything recorded so far belongs to that worker and is hidden from requests().
    skipped_ = service.requests().size();
    service.setResponder(std::move(responder));
}

std::vector<RecordedRequest> MonitoringBench::requests(const RecordingServer& service) const {
    auto all = service.requests();
    // With skipped_ 3 and 5 requests recorded, the last 2 are returned; min() gives an empty list
    // when fewer than skipped_ remain.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(skipped_, all.size())));
    return all;
}

}  // namespace orvix::test
