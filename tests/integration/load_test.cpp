// 32 clients on the local API while the cloud worker drains a backlog to the cloud
// simulator: every answer is a success (the module simulator causes no error), the
// run ends (no deadlock), the backlog arrives, and the agent's memory stays flat once
// it is warm.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "cloud_agent.h"
#include "test_support.h"

namespace {

using namespace orvix::test;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kSellingClients = 4;  // the others read, as support tools and dashboards do
constexpr auto kLoad = seconds(40);
constexpr auto kWarmUp = seconds(10);
constexpr int kBacklog = 40;

long rssKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// One request of a reading client, by turn.
HttpAnswer readingCall(int turn) {
    switch (turn % 4) {
        case 0:
            return httpCall(AgentProcess::runningPort(), "GET", "/api/get_device_info");
        case 1:
            return httpCall(AgentProcess::runningPort(), "POST", "/api/agent/get_config",
                            R"({"keys":["device_ip"]})", "application/json");
        case 2:
            return httpCall(AgentProcess::runningPort(), "POST", "/api/agent/get_statistic",
                            R"({"requestType":"DAYS"})", "application/json");
        default:
            return httpCall(AgentProcess::runningPort(), "GET", "/api/get_calib");
    }
}

TEST(Load, ThirtyTwoClientsWhileTheWorkerDrainsABacklog) {
    CloudAgent env;
    ASSERT_TRUE(waitUntil([&] { return checkConnect(env.port()) == 0; }, seconds(20)));
    ASSERT_TRUE(waitUntil(
        [&] { return configValue(env.port(), "velmora_monitoring_device_id") == json::value(kDevice); },
        seconds(20)));
    // A backlog built while the cloud refused recognitions.
    env.cloud.fault(R"({"target":"recognition","mode":"status","status":503})");
    std::vector<std::string> backlog;
    for (int i = 0; i < kBacklog; ++i) {
        backlog.push_back(env.sale(i % 2 ? "1001" : "1004"));
    }
    ASSERT_GE(env.count("recognition_queue"), kBacklog);
    env.cloud.fault(R"({"mode":"none"})");

    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failuresMutex);
        if (failures.size() < 20) {
            failures.push_back(what);
        }
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int turn = 0; !done; ++turn) {
                try {
                    if (c < kSellingClients) {
                        const HttpAnswer result =
                            httpCall(AgentProcess::runningPort(), "GET", "/api/get_result");
                        const json::value answer = json::parse(result.body);
                        if (result.status != 200 || answer.at("code").to_number<int>() != 0) {
                            fail("get_result: " + result.body);
                            continue;
                        }
                        const std::string sid(answer.at("data").at("sid").as_string());
                        const HttpAnswer feedback = httpCall(
                            AgentProcess::runningPort(), "POST", "/api/result_feedback",
                            R"({"sid":")" + sid + R"(","id":"1002","method_of_selection":"recognition"})",
                            "application/json");
                        if (feedback.status != 200 ||
                            json::parse(feedback.body).at("code").to_number<int>() != 0) {
                            fail("result_feedback: " + feedback.body);
                        }
                    } else {
                        const HttpAnswer reply = readingCall(turn + c);
                        if (reply.status != 200 || json::parse(reply.body).at("code").to_number<int>() != 0) {
                            fail("read " + std::to_string((turn + c) % 4) + ": " +
                                 std::to_string(reply.status) + " " + reply.body.substr(0, 200));
                        }
                    }
                    ++answered;
                } catch (const std::exception& error) {
                    fail(std::string("transport: ") + error.what());
                }
            }
        });
    }

    const int pid = env.agent->process().pid();
    const auto start = Clock::now();
    std::vector<long> samples;  // one a second after the warm-up
    long warm = -1;
    while (Clock::now() - start < kLoad) {
        std::this_thread::sleep_for(seconds(1));
        const long rss = rssKiB(pid);
        if (Clock::now() - start >= kWarmUp) {
            if (warm < 0) {
                warm = rss;
            }
            samples.push_back(rss);
        }
    }
    done = true;
    // Each client ends after its request in flight; a deadlock would hold it here.
    const auto joinStart = Clock::now();
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_LT(Clock::now() - joinStart, seconds(15));

    std::ostringstream failureText;
    for (const auto& f : failures) {
        failureText << f << "\n";
    }
    EXPECT_TRUE(failures.empty()) << failureText.str();
    EXPECT_GT(answered.load(), 1000) << "the load did not run";

    // The backlog reached the cloud, each recognition once.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& sid : backlog) {
                if (env.recognitionsOf(sid).empty()) {
                    return false;
                }
            }
            return true;
        },
        seconds(30)))
        << env.log().substr(0, 2000);
    for (const auto& sid : backlog) {
        EXPECT_LE(env.recognitionsOf(sid).size(), 1u) << sid;
    }

    // Flat: the last third of the run holds no more than a few MiB above the warm value.
    // Under AddressSanitizer freed memory is held back in quarantine, so the agent's
    // resident size grows by design; the plain build checks it.
    if (kSanitizedBuild) {
        GTEST_SKIP() << "memory is not flat under a sanitizer; checked in the plain build";
    }
    ASSERT_GE(samples.size(), 6u);
    long lateMax = 0;
    for (std::size_t i = samples.size() * 2 / 3; i < samples.size(); ++i) {
        lateMax = std::max(lateMax, samples[i]);
    }
    std::ostringstream series;
    for (long s : samples) {
        series << s << " ";
    }
    EXPECT_LT(lateMax - warm, 12 * 1024) << "RSS in KiB, one a second after warm-up: " << series.str();
    RecordProperty("answered", static_cast<int>(answered.load()));
    RecordProperty("rss_warm_kib", static_cast<int>(warm));
    RecordProperty("rss_late_max_kib", static_cast<int>(lateMax));
}

}  // namespace
