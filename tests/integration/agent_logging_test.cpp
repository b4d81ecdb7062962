// What the agent's log holds: the level the configuration names, client payloads
// cut to a few KiB, and reasons rather than exception class names.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <Poco/JSON/Object.h>

#include "agent_process.h"
#include "json_text.h"
#include "test_support.h"

namespace {

using namespace orvix::test;

// Sends a JSON POST to whichever agent the test currently runs.
HttpAnswer post(const std::string& path, const std::string& body) {
    return httpCall(AgentProcess::runningPort(), "POST", path, body, "application/json");
}

// Counts non-overlapping occurrences, because the search resumes after the whole match:
// count("aaaa", "aa") gives 2, not 3.
size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++found;
    }
    return found;
}

// At level warn the info-level Incoming request line must not appear. The value chatty is refused
// with a message starting with the key. Setting 6 switches to info, so exactly one such line
// appears: the one from the second get_config.
TEST(AgentLogging, TheConfiguredLevelAppliesAtStartAndOnSetConfig) {
    TempDir home;
    AgentProcess agent(home.path(), R"({"device_ip":"127.0.0.1","device_port":"9","logging_level":"warn"})");
    ASSERT_TRUE(agent.waitReady()) << agent.process().stderrText();
    // The trailing semicolon is part of the expected log line text.
    const std::string line = "Incoming POST request to /api/agent/get_config;";
    ASSERT_EQ(post("/api/agent/get_config", "{}").status, 200);
    EXPECT_EQ(count(agent.todaysLog(), line), 0u) << agent.todaysLog();

    Poco::JSON::Object::Ptr refused =
        parseObject(post("/api/agent/set_config", R"({"logging_level":"chatty"})").body);
    EXPECT_EQ(refused->getValue<int>("code"), -6210);
    EXPECT_EQ(refused->optValue<std::string>("msg", "").rfind("logging_level: ", 0), 0u) << compact(refused);

    // A syslog priority is a level too: 6 is info.
    ASSERT_EQ(post("/api/agent/set_config", R"({"logging_level":6})").body, R"({"code":0,"data":null})");
    ASSERT_EQ(post("/api/agent/get_config", "{}").status, 200);
    EXPECT_EQ(count(agent.todaysLog(), line), 1u) << agent.todaysLog();
    EXPECT_EQ(agent.stop(), 0);
}

// A 200 KiB device model name must show up in the log only as its beginning plus a marker ending
// in more bytes), and the whole day's log must stay under 64 KiB.
TEST(AgentLogging, AClientsPayloadIsCutToAFewKib) {
    TempDir home;
    AgentProcess agent(home.path());
    ASSERT_TRUE(agent.waitReady()) << agent.process().stderrText();
    const std::string name(200 * 1024, 'q');
    post("/api/monitoring/devices/models", R"({"name":")" + name + "\"}");
    const std::string log = agent.todaysLog();
    EXPECT_NE(log.find("create_device_model() called, request: {\"name\":\"qqqq"), std::string::npos)
        << log.size();
    EXPECT_NE(log.find("more bytes)"), std::string::npos);
    EXPECT_LT(log.size(), 64u * 1024);
    EXPECT_EQ(agent.stop(), 0);
}

// Run as systemd runs it: standard error is the stream JOURNAL_STREAM names.
struct JournalCase {
    // Label shown by SCOPED_TRACE for the case.
    const char* name;
    // True when JOURNAL_STREAM names the very file standard error goes to; false when it names a
    // different file.
    bool streamIsStderr;
};

TEST(AgentLogging, UnderSystemdTheLinesGoToTheJournalAsWell) {
    for (const JournalCase c : {JournalCase{"JournalStream", true}, JournalCase{"OtherStream", false}}) {
        SCOPED_TRACE(c.name);
        TempDir home;
        // The agent is started directly rather than through AgentProcess, so its default
        // configuration file is written by hand first.
        writeFile(home.path() + "/.local/share/VELMORA/OrvixAgent/config.json",
                  AgentProcess::defaultConfig());
        const std::string stream = home.file("journal");
        // The stream's device and inode, as systemd puts them in the environment.
        const std::string named = c.streamIsStderr ? stream : home.file("elsewhere");
        const unsigned short port = AgentProcess::pickPort();
        // The shell redirects its own standard error to stream, creates named, and sets
        // JOURNAL_STREAM to the device:inode pair that stat prints for it. It then execs the
        // agent, which keeps the shell's process, so the signal and exit code below are the
        // agent's own.
        ChildProcess agent(
            {"/bin/sh", "-c",
             "exec 2>\"$1\"; touch \"$2\"; JOURNAL_STREAM=$(stat -c %d:%i \"$2\") exec \"$3\" --port \"$4\"",
             "sh", stream, named, agentBinary(), std::to_string(port)},
            {{"HOME", home.path()}}, home.path());
        ASSERT_TRUE(waitForPort(port, std::chrono::seconds(20)));
        // An open port may come before the HTTP handler; a 404 on the bare /api path shows
        // requests are being served.
        ASSERT_TRUE(waitUntil(
            [&] {
                try {
                    return httpCall(port, "GET", "/api", {}, {}, 2).status == 404;
                } catch (...) {
                    return false;
                }
            },
            std::chrono::seconds(20)));
        // Port 70000 is refused, which produces the warning line checked below.
        httpCall(port, "POST", "/api/agent/set_config", R"({"device_port":"70000"})", "application/json");
        // SIGTERM must give a clean exit with code 0.
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(std::chrono::seconds(20)), 0);
        const std::string journal = readFile(stream);
        const std::string daily = readFile(home.path() + "/.local/share/VELMORA/OrvixAgent/logs/orvix_" +
                                           todayLocalDate() + ".log");
        // The daily file gets the lines in both cases.
        EXPECT_NE(daily.find("Starting Orvix Agent server"), std::string::npos);
        if (c.streamIsStderr) {
            // In the journal form each line starts with a syslog priority in angle brackets, 6 for
            // info and 4 for warning, and carries no [daily_logger] tag.
            EXPECT_NE(journal.find("<6>Starting Orvix Agent server\n"), std::string::npos) << journal;
            // Each line of a message carries its priority.
            EXPECT_NE(journal.find("\n<6> build_date(global time): "), std::string::npos) << journal;
            EXPECT_NE(journal.find("<4>set_config refused: device_port: "), std::string::npos) << journal;
            EXPECT_EQ(journal.find("[daily_logger]"), std::string::npos);
        } else {
            // When JOURNAL_STREAM names another file, standard error gets none of the agent's
            // lines.
            EXPECT_EQ(journal.find("Starting Orvix Agent server"), std::string::npos) << journal;
        }
    }
}

}  // namespace
