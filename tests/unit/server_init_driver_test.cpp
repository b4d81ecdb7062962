// How Server::initDriver turns device_ip and device_port into the module driver:
// text and integer ports, refused ports, and unusable addresses that must not
// leave the local API without a driver.
#include <gtest/gtest.h>

#include <stdexcept>

#include <Poco/Dynamic/Var.h>

#include "agent_runtime.h"
#include "captured_log.h"
#include "driver.h"
#include "server.h"
#include "test_support.h"

namespace {

using orvix::test::CannedReply;
using orvix::test::RecordedRequest;
using orvix::test::RecordingServer;
using Poco::Dynamic::Var;
using velmora::Engine::AgentRuntime;
using velmora::Engine::Test::Server;

// Each test gets its own AgentRuntime whose database lives in a temporary home, plus a
// RecordingServer as the module that answers every request with code 0 and learn mode 1.
class InitDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime is built inside SetUp rather than as a member, so `home` and `homeEnv`
        // already exist and HOME already points into the temporary directory when the runtime
        // starts.
        runtime = std::make_unique<AgentRuntime>(0, home.file("service.db"));
        // A non-owning pointer into `runtime`; it is valid only while `runtime` lives.
        server = &runtime->server();
    }

    // Writes the key while holding the server's own config mutex, so the write never overlaps
    // another holder of that lock.
    void setConfig(const std::string& key, const Var& value) {
        std::lock_guard<std::mutex> lock(server->GetConfigMutex());
        server->GetConfig()[key] = value;
    }

    // True when the current driver reaches `peer` (one request arrives there).
    bool driverReaches(const RecordingServer& peer) {
        // The request count is taken first, so that exactly one new request must land at `peer`
        // during the call below.
        size_t before = peer.requests().size();
        // get_learnmode goes through whatever driver initDriver built last; a driver aimed at
        // another port would not add a request to `peer`.
        auto [code, mode] = server->GetDriver()->get_learnmode();
        // Code 0 and mode 1 are what the canned reply sends, so a true result means the answer
        // came from `peer` and not from some other listener.
        return code == 0 && mode == 1 && peer.requests().size() == before + 1;
    }

    orvix::test::TempDir home;
    // Members are destroyed in reverse order, so `runtime` is torn down before HOME is restored
    // and before `home` goes away.
    orvix::test::ScopedEnv homeEnv{"HOME", home.path().c_str()};
    RecordingServer module{[](const RecordedRequest&) {
        return CannedReply{200, "", "application/json", R"({"code":0,"data":{"mode":1}})"};
    }};
    std::unique_ptr<AgentRuntime> runtime;
    Server* server = nullptr;
};

TEST_F(InitDriver, PortMayBeTextOrAnInteger) {
    const unsigned short port = module.port();
    const std::pair<const char*, Var> cases[] = {
        {"text", Var(std::to_string(port))},
        {"64-bit integer", Var(static_cast<Poco::Int64>(port))},
        {"int", Var(static_cast<int>(port))},
        {"unsigned", Var(static_cast<unsigned>(port))},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        setConfig("device_ip", Var(std::string("127.0.0.1")));
        // Port 1 is set first and initDriver runs once with it, so each case shows the driver
        // being rebuilt from the new value, not kept from the previous iteration.
        setConfig("device_port", Var(std::string("1")));  // somewhere else first
        server->initDriver();
        setConfig("device_port", value);
        server->initDriver();
        EXPECT_TRUE(driverReaches(module));
    }
}

TEST_F(InitDriver, OutOfRangeOrNonNumericPortsAreRefused) {
    setConfig("device_ip", Var(std::string("127.0.0.1")));
    setConfig("device_port", Var(std::to_string(module.port())));
    // A working driver is built first, so the last check can show that the refused ports left it
    // in place.
    server->initDriver();
    // The port must fit 0 to 65535: 70000 is above that range, -1 is below it, and both the text
    // form and the integer form must raise std::out_of_range.
    const std::pair<const char*, Var> outOfRange[] = {
        {"text above 65535", Var(std::string("70000"))},
        {"integer above 65535", Var(static_cast<Poco::Int64>(70000))},
        {"negative integer", Var(static_cast<Poco::Int64>(-1))},
    };
    for (const auto& [name, value] : outOfRange) {
        SCOPED_TRACE(name);
        setConfig("device_port", value);
        EXPECT_THROW(server->initDriver(), std::out_of_range);
    }
    // Text that is not a number raises std::invalid_argument rather than std::out_of_range.
    setConfig("device_port", Var(std::string("abc")));
    EXPECT_THROW(server->initDriver(), std::invalid_argument);
    // A refused port leaves the driver that was there.
    EXPECT_TRUE(driverReaches(module));
}

TEST_F(InitDriver, UnusableAddressKeepsThePreviousOneAndSaysWhichKey) {
    setConfig("device_ip", Var(std::string("127.0.0.1")));
    setConfig("device_port", Var(std::to_string(module.port())));
    server->initDriver();
    const std::pair<const char*, Var> cases[] = {
        {"integer", Var(5)},
        {"boolean", Var(true)},
        {"empty text", Var(std::string())},
        {"empty value", Var()},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        // The capture is made inside the loop, so each count sees only the lines logged by this
        // iteration's initDriver.
        orvix::test::CapturedLog log;
        setConfig("device_ip", value);
        // Unlike a bad port, a bad address does not throw; initDriver logs a line and keeps the
        // address it already had.
        ASSERT_NO_THROW(server->initDriver());
        EXPECT_TRUE(driverReaches(module));
        // Exactly one matching line per call, and it names the address that was kept.
        EXPECT_EQ(
            log.countContaining("device_ip is not a non-empty string; keeping module address 127.0.0.1"), 1u);
    }
}

// A boolean is no port, even though the JSON library can read it as an integer.
TEST_F(InitDriver, PortOfAnotherTypeKeepsThePreviousPort) {
    // Start from a working driver, so the checks below show that the earlier port survives a value
    // of the wrong type.
    setConfig("device_ip", Var(std::string("127.0.0.1")));
    setConfig("device_port", Var(std::to_string(module.port())));
    server->initDriver();
    // Neither true nor 8080.5 throws; each is logged once and the driver keeps reaching `module`.
    for (const Var& value : {Var(true), Var(8080.5)}) {
        orvix::test::CapturedLog log;
        setConfig("device_port", value);
        server->initDriver();
        EXPECT_TRUE(driverReaches(module));
        EXPECT_EQ(log.countContaining("device_port is neither text nor an integer"), 1u);
    }
}

}  // namespace
