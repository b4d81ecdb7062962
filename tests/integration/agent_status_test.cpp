// The status view against a running agent with its peers (CloudAgent): the fields of
// GET /api/agent/get_status as a recognition waits and then reaches the cloud, and
// `orvix-agent --status` with its exit status for a healthy agent, an unreachable
// module or cloud, and no agent at all.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent-utils.h"
#include "agent_process.h"
#include "build_constants.h"
#include "cloud_agent.h"
#include "status_command.h"
#include "storage_limits.h"
#include "test_support.h"

namespace {

using namespace orvix::test;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Asks the agent for its status over the local API. A non-zero "code" is recorded as a failure
// without stopping the test, and the "data" object is returned either way. If "data" is missing,
// at() throws, and gtest reports that as a failure of the running test.
json::object status(unsigned short port) {
    const json::object answer = agentJson(port, "GET", "/api/agent/get_status");
    EXPECT_EQ(answer.at("code").to_number<int>(), 0) << json::serialize(answer);
    return answer.at("data").as_object();
}

// Reads one member of a named group in the status data, such as "reachable" under "module". at()
// throws when either name is absent, so a renamed field fails the test instead of comparing
// against a default.
const json::value& at(const json::object& data, const std::string& group, const std::string& key) {
    return data.at(group).as_object().at(key);
}

// Returns the object of one queue under "queues". The tests below ask for "recognitions" and
// "alerts", each with "count" and "oldest_age_seconds".
const json::object& queue(const json::object& data, const std::string& name) {
    return data.at("queues").as_object().at(name).as_object();
}

// True only for a string that is wholly a four-digit year, two-digit month and day, "T", hh:mm:ss
// and a trailing "Z". regex_match must cover the whole string, so fractional seconds or a numeric
// offset fail. The pattern is static and is built once.
bool isIsoUtc(const json::value& value) {
    static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    return value.is_string() && std::regex_match(std::string(value.as_string()), pattern);
}

struct CommandRun {
    int status;
    std::string output;
};

// `orvix-agent --status` as the person at the terminal runs it.
CommandRun statusCommand(const TempDir& dir, unsigned short port) {
    // The command gets the test's temporary folder as its third argument and at most 15 s to
    // finish. Its stdout and stderr are joined, so a check finds its line whichever stream carries
    // it.
    ChildProcess command({agentBinary(), "--status", "--port", std::to_string(port)}, {}, dir.path());
    const int status = command.wait(seconds(15));
    return {status, command.stdoutText() + command.stderrText()};
}

// Blocks until the connection check answers 0 and the agent has stored the simulator's device id,
// each within 20 s, and prints the agent's log on timeout. An ASSERT here only returns from this
// helper: the calling test goes on, already marked failed.
void waitForCloud(CloudAgent& env) {
    ASSERT_TRUE(waitUntil([&] { return checkConnect(env.port()) == 0; }, seconds(20))) << env.log();
    ASSERT_TRUE(waitUntil(
        [&] {
            return configValue(env.port(), "velmora_monitoring_device_id") ==
                   json::value(CloudSimPeer::kDeviceId);
        },
        seconds(20)))
        << env.log();
}

TEST(AgentStatus, FollowsARecognitionFromTheQueueToTheCloud) {
    // The cloud refuses recognitions until the test lets them through, so the
    // queued one can be seen waiting.
    CloudAgent env({}, [](CloudAgent& e) {
        e.cloud.fault(R"({"target":"recognition","mode":"status","status":500,"count":-1})");
    });
    waitForCloud(env);
    // A picture of the agent's (on its list of the pictures it wrote) that no queued
    // recognition names stays in the folder throughout.
    const std::string folder = env.home.path() + "/Documents/VELMORA/OrvixAgent/images";
    // 1234 bytes, so "size_bytes" must read exactly 1234 for as long as this is the only picture
    // the folder holds.
    writeFile(folder + "/kept.jpg", std::string(1234, 'p'));
    writeFile(folder + "/.orvix-pictures", "kept.jpg\n");

    // First snapshot, taken before any sale: both queues hold 0 items with a null oldest age, and
    // neither last-accepted time is set yet.
    const json::object before = status(env.port());
    EXPECT_EQ(before.at("version"), json::value(velmora::Utils::BuildConstants::orvix_agent_version));
    // The expected date is the build constant passed through utc_format, and the agent must report
    // the same text.
    EXPECT_EQ(before.at("build_date"), json::value(velmora::Utils::utc_format(
                                           velmora::Utils::BuildConstants::orvix_agent_build_date, false)));
    EXPECT_GE(before.at("uptime_seconds").to_number<long long>(), 0);
    EXPECT_EQ(at(before, "module", "address"), json::value("127.0.0.1:" + std::to_string(env.module.port())));
    EXPECT_EQ(at(before, "module", "reachable"), json::value(true));
    EXPECT_EQ(at(before, "cloud", "address"), json::value(env.cloud.baseUrl()));
    EXPECT_EQ(at(before, "cloud", "token_held"), json::value(true));
    EXPECT_EQ(at(before, "cloud", "device_id"), json::value(CloudSimPeer::kDeviceId));
    EXPECT_TRUE(at(before, "cloud", "last_recognition_accepted_at").is_null());
    EXPECT_TRUE(at(before, "cloud", "last_alert_accepted_at").is_null());
    for (const char* name : {"recognitions", "alerts"}) {
        EXPECT_EQ(queue(before, name).at("count"), json::value(0)) << name;
        EXPECT_TRUE(queue(before, name).at("oldest_age_seconds").is_null()) << name;
    }
    EXPECT_EQ(at(before, "pictures_folder", "path"), json::value(folder));
    EXPECT_EQ(at(before, "pictures_folder", "size_bytes"), json::value(1234));
    // The budget is compared with readStorageLimits({}), the limits for an empty input, because
    // this test configures none.
    EXPECT_EQ(at(before, "pictures_folder", "budget_bytes").to_number<std::uint64_t>(),
              velmora::Utils::readStorageLimits({}).imagesFolderBudgetBytes);
    // The data folder path is expected with a trailing slash.
    EXPECT_EQ(at(before, "data_folder", "path"), json::value(env.agent->appData() + "/"));
    // Free space only has to be above zero, which shows the field was filled from the disk.
    EXPECT_GT(at(before, "data_folder", "free_bytes").to_number<std::uint64_t>(), 0u);

    // With recognitions refused, the sale's recognition stays in the queue, so its age can grow.
    env.sale();
    json::object waiting;
    // The age is whole seconds on the database's clock: it reaches 1 within a second or two.
    ASSERT_TRUE(waitUntil(
        [&] {
            waiting = status(env.port());
            const json::value& age = queue(waiting, "recognitions").at("oldest_age_seconds");
            // is_int64 also rejects the null age that is reported until the row exists.
            return age.is_int64() && age.as_int64() >= 1;
        },
        seconds(10)))
        << json::serialize(waiting);
    // Once aged, exactly one recognition waits and none has been accepted. Uptime read later must
    // not be smaller than it was before the sale.
    EXPECT_EQ(queue(waiting, "recognitions").at("count"), json::value(1));
    EXPECT_TRUE(at(waiting, "cloud", "last_recognition_accepted_at").is_null());
    EXPECT_GE(waiting.at("uptime_seconds").to_number<long long>(),
              before.at("uptime_seconds").to_number<long long>());

    // Clearing the fault lets the next retry through. The wait below allows 20 s for the queue to
    // drain.
    env.cloud.fault(R"({"target":"recognition","mode":"none"})");
    json::object sent;
    ASSERT_TRUE(waitUntil(
        [&] {
            sent = status(env.port());
            return queue(sent, "recognitions").at("count") == json::value(0);
        },
        seconds(20)))
        << json::serialize(sent) << env.log();
    // After the send, the empty queue reports a null age again, and the accepted time is set in
    // ISO UTC form.
    EXPECT_TRUE(queue(sent, "recognitions").at("oldest_age_seconds").is_null());
    EXPECT_TRUE(isIsoUtc(at(sent, "cloud", "last_recognition_accepted_at"))) << json::serialize(sent);
    // The sale's picture went to the object storage (before the first, refused post)
    // and left the folder.
    EXPECT_EQ(at(sent, "pictures_folder", "size_bytes"), json::value(1234));
}

// Each expected line only has to appear somewhere in the output, in any order. Entries ending in
// "\n" must match to the line's end. The others are fixed prefixes, because uptime, sizes and free
// space vary from run to run.
TEST(AgentStatus, CommandSummarisesAHealthyAgent) {
    CloudAgent env;
    waitForCloud(env);
    const CommandRun run = statusCommand(env.files, env.port());
    EXPECT_EQ(run.status, velmora::Engine::kStatusHealthy) << run.output;
    for (const std::string& line : {
             std::string("\xE2\x97\x8F orvix-agent - Velmora Orvix Agent ") +
                 velmora::Utils::BuildConstants::orvix_agent_version,
             std::string("     Active: active (running) for "),
             "     Module: 127.0.0.1:" + std::to_string(env.module.port()) + " (reachable)\n",
             "      Cloud: " + env.cloud.baseUrl() + " (token held, device id " + CloudSimPeer::kDeviceId +
                 ")\n",
             std::string("     Queued: 0 recognitions, 0 alerts\n"),
             std::string("  Last sent: recognition never, alert never\n"),
             std::string("   Pictures: 0 B of "),
             std::string("  Disk free: "),
         }) {
        EXPECT_NE(run.output.find(line), std::string::npos) << "missing \"" << line << "\" in\n"
                                                            << run.output;
    }
}

// A peer the agent cannot reach: the status says which, and the command fails.
struct UnreachableCase {
    const char* name;
    // beforeStart is handed to the CloudAgent constructor, and afterStart runs on the built
    // environment. Either may be empty, and the test calls afterStart only when it is set.
    std::function<void(CloudAgent&)> beforeStart;
    std::function<void(CloudAgent&)> afterStart;
    const char* group;  // the status member that reports it
    // The member of that group that must read false.
    const char* flag;
    const char* summary;  // what the command prints for it
};

// The token fault has to be set before start so the agent never obtains a token. The module is
// stopped after start, once the agent is already up with it.
const UnreachableCase kUnreachable[] = {
    {"ModuleStopped",
     {},
     [](CloudAgent& env) { env.module.stop(); },
     "module",
     "reachable",
     "degraded (module unreachable)"},
    {"TokenRefused",
     [](CloudAgent& env) { env.cloud.fault(R"({"target":"token","mode":"status","status":401})"); },
     {},
     "cloud",
     "token_held",
     "degraded (no cloud token)"},
};

class AgentStatusUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(AgentStatusUnreachable, IsReportedAndTheCommandFails) {
    const UnreachableCase& c = GetParam();
    CloudAgent env({}, c.beforeStart);
    if (c.afterStart) {
        c.afterStart(env);
    }
    const json::object data = status(env.port());
    // The status is read right away, with no polling, so the flag must already be false when the
    // call returns.
    EXPECT_EQ(at(data, c.group, c.flag), json::value(false)) << json::serialize(data);

    const CommandRun run = statusCommand(env.files, env.port());
    // The exit status must be the degraded one, and the "Active:" line must carry the case's
    // summary.
    EXPECT_EQ(run.status, velmora::Engine::kStatusDegraded) << run.output;
    EXPECT_NE(run.output.find(std::string("Active: ") + c.summary), std::string::npos) << run.output;
}

// The case's name becomes the test name's suffix, so each entry's name must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AgentStatus, AgentStatusUnreachable, ::testing::ValuesIn(kUnreachable),
                         [](const ::testing::TestParamInfo<UnreachableCase>& info) {
                             return info.param.name;
                         });

// The agent is started and then stopped cleanly, so its port is known but nothing answers there.
// The header line then ends after the name, with no version.
TEST(AgentStatus, CommandWithTheAgentStoppedSaysSoAndFails) {
    TempDir home;
    AgentProcess agent(home.path());
    ASSERT_TRUE(agent.waitReady()) << agent.process().stderrText();
    ASSERT_EQ(agent.stop(), 0);

    const CommandRun run = statusCommand(home, agent.port());
    EXPECT_EQ(run.status, velmora::Engine::kStatusNotRunning) << run.output;
    EXPECT_NE(run.output.find("\xE2\x97\x8F orvix-agent - Velmora Orvix Agent\n"), std::string::npos)
        << run.output;
    // Only the prefix up to the colon after the address is checked; the error text that follows
    // varies.
    EXPECT_NE(run.output.find("     Active: unreachable (no status from 127.0.0.1:" +
                              std::to_string(agent.port()) + ": "),
              std::string::npos)
        << run.output;
}

// Without --port the command asks the agent's default port, as an installed agent listens.
TEST(AgentStatus, CommandWithoutPortAsksTheDefaultPort) {
    // No agent is started and no port is given, so the command must ask port 5555. The test
    // assumes nothing listens there on this machine.
    TempDir home;
    ChildProcess command({agentBinary(), "--status"}, {}, home.path());
    const int status = command.wait(seconds(15));
    const std::string output = command.stdoutText() + command.stderrText();
    EXPECT_EQ(status, velmora::Engine::kStatusNotRunning) << output;
    EXPECT_NE(output.find("     Active: unreachable (no status from 127.0.0.1:5555: "), std::string::npos)
        << output;
}

}  // namespace
