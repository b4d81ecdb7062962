// The agent's own commands over HTTP, and the one-shot configuration file.
#include <gtest/gtest.h>

#include <filesystem>

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "agent_process.h"
#include "json_text.h"
#include "test_support.h"

namespace {

using namespace orvix::test;
using Poco::JSON::Object;

// Every request goes to AgentProcess::runningPort(), so this helper only works while an agent
// started by the test is up; bodies are always sent as application/json.
HttpAnswer post(const std::string& path, const std::string& body) {
    return httpCall(AgentProcess::runningPort(), "POST", path, body, "application/json");
}

// Reads one configuration row straight from the agent's SQLite file, bypassing the agent, so a
// test can see how a value is stored rather than how get_config reports it.
std::pair<std::string, std::string> storedRow(const std::string& dbPath, const std::string& key) {
    // Registered on each call so the helper needs no setup elsewhere before opening a session.
    Poco::Data::SQLite::Connector::registerConnector();
    Poco::Data::Session session("SQLite", dbPath);
    std::string type;
    std::string value;
    std::string name = key;
    session << "SELECT type, value FROM configurations WHERE key = ?", Poco::Data::Keywords::use(name),
        Poco::Data::Keywords::into(type), Poco::Data::Keywords::into(value), Poco::Data::Keywords::now;
    return {type, value};
}

// Each test gets its own home directory and a freshly started agent. SetUp stops the test at once
// if the agent never becomes ready, printing its standard error. TearDown requires the agent to
// exit with 0.
class AgentEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        agent = std::make_unique<AgentProcess>(home.path());
        ASSERT_TRUE(agent->waitReady()) << agent->process().stderrText();
    }
    void TearDown() override { EXPECT_EQ(agent->stop(), 0); }

    // Declared before agent, so the agent is destroyed first and never outlives the home directory
    // object.
    TempDir home;
    std::unique_ptr<AgentProcess> agent;
};

// The default start hands the agent a config.json, which must be gone once applied. Asking for one
// real key and one unknown key yields a data object of size 1, so unknown keys are dropped rather
// than reported as null.
TEST_F(AgentEndpoints, ConfigFileWasAppliedAndRemoved) {
    EXPECT_FALSE(std::filesystem::exists(agent->appData() + "/config.json"));
    auto answer = parseObject(post("/api/agent/get_config", R"({"keys":["device_ip","no_such_key"]})").body);
    EXPECT_EQ(answer->getValue<int>("code"), 0);
    Object::Ptr data = answer->getObject("data");
    EXPECT_EQ(data->size(), 1u);
    EXPECT_EQ(data->getValue<std::string>("device_ip"), "127.0.0.1");
}

TEST_F(AgentEndpoints, GetConfigWithoutUsableKeysAnswersEverything) {
    // An empty object, an empty key list, and a key given as a string instead of an array all fall
    // back to the whole configuration, which the test expects to hold 16 entries.
    for (const char* body : {"{}", R"({"keys":[]})", R"({"keys":"device_ip"})"}) {
        auto answer = parseObject(post("/api/agent/get_config", body).body);
        EXPECT_EQ(answer->getObject("data")->size(), 16u) << body;
    }
    // Extra path segments after the command are ignored.
    EXPECT_EQ(post("/api/agent/get_config/extra", "{}").status, 200);
}

// Each route answers only to its own method: GET on get_config, POST on check_connect, an unknown
// command, POST on get_result, and GET on reboot and get_sync_limit all give 404.
TEST_F(AgentEndpoints, WrongMethodsAreNotFound) {
    EXPECT_EQ(httpCall(agent->port(), "GET", "/api/agent/get_config").status, 404);
    EXPECT_EQ(post("/api/agent/check_connect", "{}").status, 404);
    EXPECT_EQ(post("/api/agent/no_such_command", "{}").status, 404);
    EXPECT_EQ(httpCall(agent->port(), "POST", "/api/get_result", "{}").status, 404);
    EXPECT_EQ(httpCall(agent->port(), "GET", "/api/reboot").status, 404);
    EXPECT_EQ(httpCall(agent->port(), "GET", "/api/get_sync_limit").status, 404);
}

// With no cloud settings configured, check_connect answers code -10002. The body is compared as
// exact text, so key order and the null data are part of the check.
TEST_F(AgentEndpoints, CheckConnectWithoutCloudClient) {
    EXPECT_EQ(httpCall(agent->port(), "GET", "/api/agent/check_connect").body,
              R"({"code":-10002,"data":null})");
}

// The secret round-trips as plain text through get_config, but its row has type encrypted_string
// and a non-empty value that differs from the input. An unknown key given a number is stored with
// type int and text 7.
TEST_F(AgentEndpoints, SetConfigStoresTypedValuesAndEncryptsSecrets) {
    auto answer =
        post("/api/agent/set_config",
             R"({"logging_level":"warn","velmora_monitoring_client_secret":"s3cret","my_number":7})");
    EXPECT_EQ(answer.body, R"({"code":0,"data":null})");
    auto config =
        parseObject(post("/api/agent/get_config",
                         R"({"keys":["logging_level","velmora_monitoring_client_secret","my_number"]})")
                        .body)
            ->getObject("data");
    EXPECT_EQ(config->getValue<std::string>("logging_level"), "warn");
    EXPECT_EQ(config->getValue<std::string>("velmora_monitoring_client_secret"), "s3cret");
    EXPECT_EQ(config->getValue<int>("my_number"), 7);

    auto secret = storedRow(agent->dbPath(), "velmora_monitoring_client_secret");
    EXPECT_EQ(secret.first, "encrypted_string");
    EXPECT_NE(secret.second, "s3cret");
    EXPECT_FALSE(secret.second.empty());
    EXPECT_EQ(storedRow(agent->dbPath(), "my_number"), std::make_pair(std::string("int"), std::string("7")));
}

// One null value refuses the whole update. The message names the key as zzz:, and logging_level
// keeps its stored value info, checked both in the row and through get_config.
TEST_F(AgentEndpoints, SetConfigRejectsANullValueAtomically) {
    auto answer = post("/api/agent/set_config", R"({"logging_level":"error","zzz":null})");
    EXPECT_EQ(answer.body, R"({"code":-6210,"data":null,"msg":"zzz: Invalid config value type"})");
    EXPECT_EQ(storedRow(agent->dbPath(), "logging_level").second, "info");
    auto config =
        parseObject(post("/api/agent/get_config", R"({"keys":["logging_level"]})").body)->getObject("data");
    EXPECT_EQ(config->getValue<std::string>("logging_level"), "info");
}

TEST_F(AgentEndpoints, MalformedBodiesGetA400WithTheReason) {
    // Text that is not JSON and a top-level array both get status 400, with an error field whose
    // text contains JSON.
    for (const char* body : {"not json", "[1,2]"}) {
        SCOPED_TRACE(body);
        auto answer = post("/api/agent/get_config", body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_NE(parseObject(answer.body)->getValue<std::string>("error").find("JSON"), std::string::npos);
    }
    // The agent is still there.
    EXPECT_EQ(post("/api/agent/get_config", "{}").status, 200);
}

// Without requestType the answer is code -6200. DAYS with no data gives an empty array. MONTHS
// with a productCode gives one entry for that code, with an empty name and an empty prediction
// list.
TEST_F(AgentEndpoints, StatisticShapesWithoutData) {
    EXPECT_EQ(post("/api/agent/get_statistic", "{}").body, R"({"code":-6200,"data":null})");
    EXPECT_EQ(post("/api/agent/get_statistic", R"({"requestType":"DAYS"})").body, R"({"code":0,"data":[]})");
    EXPECT_EQ(post("/api/agent/get_statistic", R"({"requestType":"MONTHS","productCode":"42"})").body,
              R"({"code":0,"data":[{"code":"42","name":"","predictionDataList":[]}]})");
}

// A config.json that does not parse is left in place and logged, yet the agent still becomes ready
// and exits with 0.
TEST(AgentConfigFile, AFileThatCannotBeAppliedIsKeptAndTheApiStillRuns) {
    TempDir home;
    AgentProcess agent(home.path(), "{ this is not json");
    ASSERT_TRUE(agent.waitReady()) << agent.process().stderrText();
    EXPECT_TRUE(std::filesystem::exists(agent.appData() + "/config.json"));
    EXPECT_NE(agent.todaysLog().find("Error parsing configuration file data"), std::string::npos);
    EXPECT_EQ(agent.stop(), 0);
}

// A first run creates and seeds the database. One row is then deleted by hand and the agent
// started again with an empty configuration argument. The missing key must be logged as a warning,
// and get_config must report its default of 20000.
TEST(AgentConfigFile, AMissingMonitoringKeyFallsBackToItsSeededValue) {
    TempDir home;
    {
        AgentProcess first(home.path());
        ASSERT_TRUE(first.waitReady());
        ASSERT_EQ(first.stop(), 0);
    }
    {
        // Opened between the two starts, while no agent holds the database.
        Poco::Data::SQLite::Connector::registerConnector();
        Poco::Data::Session session("SQLite", home.path() + "/.local/share/VELMORA/OrvixAgent/service.db");
        session << "DELETE FROM configurations WHERE key = 'monitoring_request_frequency'",
            Poco::Data::Keywords::now;
    }
    AgentProcess second(home.path(), "");
    ASSERT_TRUE(second.waitReady()) << second.todaysLog();
    EXPECT_NE(
        second.todaysLog().find("[warning] Configuration key monitoring_request_frequency is missing; its "
                                "default is in effect;"),
        std::string::npos);
    auto config =
        parseObject(post("/api/agent/get_config", R"({"keys":["monitoring_request_frequency"]})").body)
            ->getObject("data");
    EXPECT_EQ(config->getValue<int>("monitoring_request_frequency"), 20000);
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace
