// The agent runtime's one list of components (started in order, stopped in the
// reverse order), and the one "a setting changed" notifier that routes and task
// handlers share.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent-filesystem.h"
#include "agent_runtime.h"
#include "device_data_provider.h"
#include "module_sim_peer.h"
#include "monitoring.h"
#include "server.h"
#include "task_handler_provider.h"
#include "test_support.h"

namespace orvix::test {
namespace {

using velmora::Engine::AgentRuntime;
using velmora::Engine::ComponentList;

class RuntimeComponents : public ::testing::Test {
protected:
    void add(const std::string& name, bool failsToStart = false) {
        components.add(
            name,
            [this, name, failsToStart] {
                if (failsToStart) {
                    throw std::runtime_error(name + " cannot start");
                }
                events.push_back("start " + name);
            },
            [this, name] { events.push_back("stop " + name); });
    }

    ComponentList components;
    std::vector<std::string> events;
};

TEST_F(RuntimeComponents, StopInTheReverseOrderOfStart) {
    add("database");
    add("monitoring");
    add("log retention");
    add("listener");

    components.startBefore("listener");
    EXPECT_EQ(events,
              (std::vector<std::string>{"start database", "start monitoring", "start log retention"}));
    components.startAll();
    components.stopAll();
    EXPECT_EQ(events, (std::vector<std::string>{"start database", "start monitoring", "start log retention",
                                                "start listener", "stop listener", "stop log retention",
                                                "stop monitoring", "stop database"}));

    // Stopped is final: a second stop and a late start do nothing.
    events.clear();
    components.stopAll();
    components.startAll();
    EXPECT_TRUE(events.empty());
}

TEST_F(RuntimeComponents, OnlyThePartsThatStartedAreStopped) {
    add("database");
    add("monitoring", true);
    add("listener");

    EXPECT_THROW(components.startAll(), std::runtime_error);
    components.stopAll();
    EXPECT_EQ(events, (std::vector<std::string>{"start database", "stop database"}));
}

TEST_F(RuntimeComponents, AStartBeforeAnUnknownPartIsRefused) {
    add("database");
    EXPECT_THROW(components.startBefore("nothing"), std::logic_error);
    EXPECT_TRUE(events.empty());
}

// A setting accepted through the local API and one accepted through a remote task
// both mark the runtime's device data provider, through the same notifier.
TEST(SettingsChangedNotifier, ARouteAndATaskBothReachTheDeviceData) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path().c_str());
    TempDir simOutput;
    ModuleSimPeer module(simOutput.path());
    const std::string appData = velmora::Utils::Filesystem::GetAppData();
    std::filesystem::create_directories(appData);
    // The cloud and the storage at a closed loopback port: refused at once.
    std::ofstream(appData + "config.json")
        << R"({"device_ip":"127.0.0.1","device_port":")" << module.port()
        << R"(","monitoring_service_address":"http://127.0.0.1","monitoring_service_port":"1",)"
        << R"("file_storage_service_address":"http://127.0.0.1:1"})";

    AgentRuntime runtime(0, home.file("service.db"));
    // The worker would build and send the attributes itself; the test does that here.
    runtime.monitoring()->stop();
    runtime.server().Run();
    const unsigned short port = runtime.server().GetListeningPort();

    auto deviceData = runtime.deviceData();
    ASSERT_TRUE(deviceData);
    auto markSent = [&] {
        deviceData->get_attributes();
        deviceData->attributes_send();
        ASSERT_FALSE(deviceData->need_sending_attributes());
    };

    markSent();
    const HttpAnswer answer =
        httpCall(port, "POST", "/api/set_learnmode", R"({"mode":1})", "application/json");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(deviceData->need_sending_attributes());

    markSent();
    velmora::Utils::Models::Task task;
    task.id = "1";
    task.type = "exec_command";
    task.data = boost::json::object{{"kind", "hardware"}, {"cmd", "set_learnmode"}, {"args", {{"mode", 0}}}};
    runtime.taskHandlers()->handleHardware(task);
    EXPECT_TRUE(deviceData->need_sending_attributes());

    // The notifier the routes are given is the runtime's one as well.
    markSent();
    runtime.server().AttributesChangedAction()();
    EXPECT_TRUE(deviceData->need_sending_attributes());
    runtime.stop();
}

}  // namespace
}  // namespace orvix::test
