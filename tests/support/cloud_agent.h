#pragma once

// The agent as a process with every peer it talks to on loopback: the module
// simulator, the cloud simulator and s3rver, with the agent pointed at all three and
// a short cloud period. Plus the local API calls the cloud tests share.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Types.h>
#include <boost/json.hpp>

#include "agent_process.h"
#include "cloud_sim_peer.h"
#include "module_sim_peer.h"
#include "s3rver_fixture.h"
#include "test_support.h"

namespace velmora::Engine::Sync {
class S3ClientProvider;
}

namespace orvix::test {

// The agent's cloud period in these tests.
inline constexpr int kPeriodMs = 200;
inline const std::string kDevice = CloudSimPeer::kDeviceId;
// Where the agent stores the device's objects.
inline const std::string kKeyPrefix = "VelmoraMonitoring/RecognitionModules/" + kDevice + "/";

// A call to the local API of the agent listening on `port`.
HttpAnswer agentCall(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body = {});
// agentCall expecting status 200 and a JSON object.
boost::json::object agentJson(unsigned short port, const std::string& method, const std::string& target,
                              const std::string& body = {});
bool endsWith(const std::string& text, const std::string& tail);
// The code of /api/agent/check_connect.
int checkConnect(unsigned short port);
// The value of one configuration key as get_config answers it, or null.
boost::json::value configValue(unsigned short port, const std::string& key);
// The configuration that points an agent at its peers.
std::string peersConfig(unsigned short modulePort, const std::string& cloudUrl, const S3rverPeer& storage,
                        int periodMs = kPeriodMs);

// The agent and everything it talks to. TMPDIR of the agent is a folder of its own,
// so a task that leaves a file behind shows.
struct CloudAgent {
    // `beforeStart` runs once the peers listen and before the agent starts.
    explicit CloudAgent(const std::vector<std::string>& cloudArgs = {},
                        const std::function<void(CloudAgent&)>& beforeStart = {});
    ~CloudAgent();
    CloudAgent(const CloudAgent&) = delete;
    CloudAgent& operator=(const CloudAgent&) = delete;

    void putObject(const std::string& key, const std::string& bytes);
    std::string getObject(const std::string& key);
    // The object behind a URL the agent reported.
    std::string objectAt(const std::string& url);
    // The "module" part of the module simulator's state.
    boost::json::object moduleState();
    // Rows of one of the agent's tables, read from its database file as it runs.
    Poco::Int64 count(const std::string& table);
    // Makes a sale through the local API; returns its session id.
    std::string sale(const std::string& item = "1002");
    // The recognitions the cloud holds for the session id.
    std::vector<boost::json::object> recognitionsOf(const std::string& sid);
    // Waits until the task has its answer and gives it ({"kind","body"}), or null.
    boost::json::value answerOf(const std::string& taskId,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string log();                                     // today's log file of the agent
    unsigned short port() const { return agent->port(); }  // the agent's local API

    TempDir output;
    TempDir home;
    TempDir tmp;
    TempDir files;
    ModuleSimPeer module;
    CloudSimPeer cloud;
    S3rverPeer storage;
    std::unique_ptr<AgentProcess> agent;
    std::unique_ptr<velmora::Engine::Sync::S3ClientProvider> objects;
    int uploads = 0;
};

}  // namespace orvix::test
