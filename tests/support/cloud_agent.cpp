/*
 * Helpers for tests that run the agent process against loopback peers: calls to its local API, and
 * a configuration built from the peers' addresses. CloudAgent brings up the module simulator,
 * cloud simulator and object storage as members, then starts the agent, and only then builds an S3
 * client on the same bucket. Its methods read back what the agent produced: objects in storage,
 * rows in its SQLite file, the recognitions and task answers the cloud simulator recorded, and
 * today's log file.
 */
#include "cloud_agent.h"

#include <stdexcept>

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include "s3client_provider.h"

namespace orvix::test {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

HttpAnswer agentCall(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body) {
    // The JSON content type goes only with a body, so GET calls carry none.
    return httpCall(port, method, target, body, body.empty() ? "" : "application/json");
}

json::object agentJson(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body) {
    const HttpAnswer answer = agentCall(port, method, target, body);
    // EXPECT rather than ASSERT: a wrong status is reported and parsing still runs; a body that is
    // not a JSON object then throws.
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return json::parse(answer.body).as_object();
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int checkConnect(unsigned short port) {
    return static_cast<int>(agentJson(port, "GET", "/api/agent/check_connect").at("code").to_number<int>());
}

json::value configValue(unsigned short port, const std::string& key) {
    const json::object answer =
        agentJson(port, "POST", "/api/agent/get_config", R"({"keys":[")" + key + R"("]})");
    const json::object& data = answer.at("data").as_object();
    const auto* found = data.if_contains(key);
    // A key missing from "data" gives null rather than throwing.
    return found ? *found : json::value();
}

std::string peersConfig(unsigned short modulePort, const std::string& cloudUrl, const S3rverPeer& storage,
                        int periodMs) {
    const auto colon = cloudUrl.rfind(':');
    json::object config{
        {"device_ip", "127.0.0.1"},
        {"device_port", std::to_string(modulePort)},
        {"monitoring_service_address", cloudUrl.substr(0, colon)},
        {"monitoring_service_port", cloudUrl.substr(colon + 1)},
        {"velmora_monitoring_client_secret", CloudSimPeer::kClientSecret},
        {"monitoring_request_frequency", periodMs},
        {"file_storage_service_address", storage.endpoint()},
        {"file_storage_service_bucket", storage.bucket()},
        {"file_storage_service_login", S3rverPeer::kAccessKey},
        {"file_storage_service_password", S3rverPeer::kSecretKey},
    };
    return json::serialize(config);
}

CloudAgent::CloudAgent(const std::vector<std::string>& cloudArgs,
                       const std::function<void(CloudAgent&)>& beforeStart)
    : module(output.path()), cloud(cloudArgs) {
    if (beforeStart) {
        beforeStart(*this);
    }
    // TMPDIR points at a folder of its own, so a file a task leaves behind can be found there.
    agent = std::make_unique<AgentProcess>(home.path(), peersConfig(module.port(), cloud.baseUrl(), storage),
                                           std::map<std::string, std::string>{{"TMPDIR", tmp.path()}});
    if (!agent->waitReady()) {
        // Failing to start throws with the agent's stderr, so the test shows why it exited.
        throw std::runtime_error("the agent did not start: " + agent->process().stderrText());
    }
    objects = std::make_unique<velmora::Engine::Sync::S3ClientProvider>(
        storage.endpoint(), storage.bucket(), S3rverPeer::kAccessKey, S3rverPeer::kSecretKey);
}
CloudAgent::~CloudAgent() {
    if (agent) {
        // Stops with SIGTERM and expects a clean exit status of 0.
        EXPECT_EQ(agent->stop(), 0);
    }
}

void CloudAgent::putObject(const std::string& key, const std::string& bytes) {
    // The counter gives each upload its own local file, object-1, object-2, and so on.
    const std::string path = files.file("object-" + std::to_string(++uploads));
    writeFile(path, bytes);
    std::string url;
    // ASSERT in a void helper returns from putObject only; the calling test goes on.
    ASSERT_TRUE(objects->uploadFile(path, key, url, true)) << key;
}
std::string CloudAgent::getObject(const std::string& key) {
    const auto bytes = objects->downloadFile(key);
    return std::string(bytes.begin(), bytes.end());
}
std::string CloudAgent::objectAt(const std::string& url) {
    // The object URL for an empty key is the prefix that every key's URL extends; the key is what
    // follows it.
    const std::string base = objects->getObjectUrl("");
    EXPECT_EQ(url.rfind(base, 0), 0u) << url << " is not under " << base;
    return getObject(url.substr(base.size()));
}
json::object CloudAgent::moduleState() {
    return json::parse(module.state()).as_object().at("module").as_object();
}
Poco::Int64 CloudAgent::count(const std::string& table) {
    Poco::Data::SQLite::Connector::registerConnector();
    // The file is opened while the agent still runs it, so counts show rows the agent has
    // committed.
    Poco::Data::Session session("SQLite", agent->dbPath());
    Poco::Int64 rows = 0;
    // The table name is concatenated into the SQL, so it must be a plain table name from the test.
    session << "SELECT COUNT(*) FROM " + table, Poco::Data::Keywords::into(rows), Poco::Data::Keywords::now;
    return rows;
}
std::string CloudAgent::sale(const std::string& item) {
    // get_result must come first: the feedback names the sid it hands out.
    const json::object result = agentJson(port(), "GET", "/api/get_result");
    EXPECT_EQ(result.at("code").to_number<int>(), 0) << json::serialize(result);
    const std::string sid(result.at("data").at("sid").as_string());
    const json::object feedback =
        agentJson(port(), "POST", "/api/result_feedback",
                  R"({"sid":")" + sid + R"(","id":")" + item + R"(","method_of_selection":"recognition"})");
    EXPECT_EQ(feedback.at("code").to_number<int>(), 0) << json::serialize(feedback);
    return sid;
}
std::vector<json::object> CloudAgent::recognitionsOf(const std::string& sid) {
    std::vector<json::object> found;
    // Skips entries whose body is not an object or whose recognition_session differs from sid.
    for (const auto& entry : cloud.received("recognitions")) {
        const auto& body = entry.at("body");
        const auto* session =
            body.is_object() ? body.as_object().if_contains("recognition_session") : nullptr;
        if (session && *session == json::value(sid)) {
            found.push_back(body.as_object());
        }
    }
    return found;
}
json::value CloudAgent::answerOf(const std::string& taskId, milliseconds timeout) {
    json::array answers;
    // Polls the cloud simulator until at least one answer arrives; on timeout the result is null,
    // otherwise only the first answer.
    waitUntil(
        [&] {
            answers = cloud.taskAnswers(taskId);
            return !answers.empty();
        },
        timeout);
    return answers.empty() ? json::value() : answers.front();
}
std::string CloudAgent::log() {
    return agent->todaysLog();
}

}  // namespace orvix::test
