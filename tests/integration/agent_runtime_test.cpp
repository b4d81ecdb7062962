// The agent executable as a process: start-up, local API, shutdown, command line.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "agent_process.h"
#include "test_support.h"

namespace {

using namespace orvix::test;

// Tests run the built agent binary as a child process with HOME set to a throwaway directory, then
// check its exit status and exact text on stdout, stderr and in the day's log file. Service tests
// wait for readiness before any HTTP call and read output only after the process has ended, so
// every line it wrote is there. Each command-line case starts its own process, and together they
// must leave no logs directory behind.
TEST(AgentRuntime, StartsAnswersTracesAndStopsOnSigterm) {
    TempDir home;
    AgentProcess agent(home.path());
    ASSERT_TRUE(agent.waitReady()) << agent.process().stderrText();

    // "/api" is answered with an empty 404, but "/status" gives httpCall no answer it can read, so
    // it throws; the stdout check below shows that request still reached the session handler.
    auto notFound = httpCall(agent.port(), "GET", "/api");
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.body, "");
    EXPECT_THROW(httpCall(agent.port(), "GET", "/status"), std::exception);

    // stop yields the exit status; the output checked below shows the agent ended on SIGTERM, and
    // 0 means that counts as a clean end.
    EXPECT_EQ(agent.stop(), 0);
    // Read only after stop, so the shutdown line is already in the captured text.
    std::string out = agent.process().stdoutText();
    EXPECT_NE(out.find("Running in headless service mode (fallback from tray mode)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[HandleSession] Received request for endpoint: /status\n"
                       "[HandleSession] Content-Type: not specified\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Received SIGTERM, shutting down...\n"), std::string::npos) << out;

    std::string log = agent.todaysLog();
    EXPECT_NE(log.find("Starting Velmora Orvix Agent on "), std::string::npos) << log;
    // The start line must name the same port the running agent uses, followed by the fixed build
    // constants.
    EXPECT_NE(log.find(":" + std::to_string(agent.port()) +
                       " with prebuild constants: \n build_date(global time): 2026-02-16 13:52:48,\n os: "
                       "GNU/Linux,\n app version: 1.0.0009;"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Server started on port " + std::to_string(agent.port()) + ";"), std::string::npos);
    EXPECT_NE(log.find("Incoming GET request to /api;"), std::string::npos);
    // "Server stopped" is searched from the SIGTERM entry onward, so it passes only if the stop is
    // logged after the signal.
    auto terminated = log.find("Received SIGTERM, shutting down...");
    ASSERT_NE(terminated, std::string::npos);
    EXPECT_NE(log.find("Server stopped;", terminated), std::string::npos);
}

TEST(AgentRuntime, SigintEndsWithStatusZeroEvenWithoutAServer) {
    TempDir home;
    // A database file that is no database: the server cannot be built, and the
    // process still stays up and ends cleanly.
    writeFile(home.path() + "/.local/share/VELMORA/OrvixAgent/service.db", std::string(4096, 'x'));
    AgentProcess agent(home.path());
    // With no server there is no readiness to wait for; "headless" on stdout shows start-up has
    // passed mode selection before the signal is sent.
    ASSERT_TRUE(waitUntil([&] { return agent.process().stdoutText().find("headless") != std::string::npos; },
                          std::chrono::seconds(20)));
    agent.process().signal(SIGINT);
    EXPECT_EQ(agent.process().wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(agent.process().stdoutText().find("Received SIGINT, shutting down..."), std::string::npos);
    // The failed server shows only in the log, not in the exit status.
    EXPECT_NE(agent.todaysLog().find("Failed to create server: "), std::string::npos) << agent.todaysLog();
}

TEST(AgentCommandLine, InstallAutostartWritesTheAbsolutePath) {
    TempDir home;
    // The autostart folder is created first, so the test covers only the writing of the entry.
    std::filesystem::create_directories(home.path() + "/.config/autostart");
    ChildProcess install({agentBinary(), "--install-service", "autostart"}, {{"HOME", home.path()}},
                         home.path());
    EXPECT_EQ(install.wait(std::chrono::seconds(10)), 0) << install.stderrText();
    std::string entry = readFile(home.path() + "/.config/autostart/orvix-driver.desktop");
    // canonical gives the absolute path with symlinks resolved, which the Exec line must match
    // even when agentBinary is relative.
    std::string exe = std::filesystem::canonical(agentBinary()).string();
    EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nExec=" + exe + "\nX-GNOME-Autostart-enabled=true\n");
}

TEST(AgentCommandLine, HelpVersionAndBadArguments) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stdoutHas;
        std::string stderrHas;
    };
    // Usage errors end with status 2 and help or version with 0; an empty expected text always
    // matches, since find("") returns 0.
    const Case cases[] = {
        {{"--help"}, 0, "--install-service systemd", ""},
        {{"--version"}, 0, "1.0.0009 (built 2026-02-16 13:52:48 UTC)", ""},
        {{"--bogus"}, 2, "", "Usage: orvix-agent"},
        {{"--install-service"}, 2, "", "Usage: orvix-agent"},
        {{"--install-service", "upstart"}, 2, "", "Usage: orvix-agent"},
        {{"--help"}, 0, "--port N", ""},
        {{"--port"}, 2, "", "--port needs a number from 1 to 65535"},
        {{"--port", "http"}, 2, "", "bad port 'http'"},
        {{"--port", "0"}, 2, "", "bad port '0'"},
        {{"--port", "65536"}, 2, "", "bad port '65536'"},
        {{"--port", "-1"}, 2, "", "bad port '-1'"},
        {{"--port", "6000", "--port", "6001"}, 2, "", "--port given twice"},
        {{"--port", "6000", "--version"}, 2, "", "Usage: orvix-agent"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{agentBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess run(argv, {{"HOME", home.path()}}, home.path());
        // c.args[0] labels which case failed.
        EXPECT_EQ(run.wait(std::chrono::seconds(10)), c.status) << c.args[0];
        EXPECT_NE(run.stdoutText().find(c.stdoutHas), std::string::npos) << c.args[0];
        EXPECT_NE(run.stderrText().find(c.stderrHas), std::string::npos) << c.args[0];
    }
    // None of these ran the service.
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.local/share/VELMORA/OrvixAgent/logs"));
}

}  // namespace
