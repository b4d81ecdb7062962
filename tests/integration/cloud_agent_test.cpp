// The agent as a process with all its peers on loopback: the module simulator, the
// cloud simulator (monitoring service and token endpoint), s3rver as the object
// storage, and oidc-provider as a standard token endpoint. What the cloud receives
// is read from the simulator's control interface, what was stored from s3rver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent_process.h"
#include "cloud_agent.h"
#include "cloud_sim_peer.h"
#include "json_text.h"
#include "module_sim_peer.h"
#include "oidc_peer.h"
#include "s3rver_fixture.h"
#include "task_bench.h"
#include "test_support.h"
#include "zip_archive.h"

namespace {

using namespace orvix::test;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- a recognition's road ----

TEST(CloudRecognition, TravelsWithItsPictureAndLeavesTheQueueEmpty) {
    // Waits until the connection check succeeds and the simulator's device id is stored, so the
    // sale below goes to a registered device.
    CloudAgent env;
    ASSERT_TRUE(waitUntil([&] { return checkConnect(env.port()) == 0; }, seconds(20))) << env.log();
    ASSERT_TRUE(waitUntil(
        [&] { return configValue(env.port(), "velmora_monitoring_device_id") == json::value(kDevice); },
        seconds(20)))
        << env.log();

    // sale() returns the sale id. The picture's storage key and the cloud's record are both found
    // by it.
    const std::string sid = env.sale();
    std::vector<json::object> arrived;
    // Within two periods of the worker, with some leeway for a loaded machine.
    ASSERT_TRUE(waitUntil(
        [&] {
            arrived = env.recognitionsOf(sid);
            return !arrived.empty();
        },
        milliseconds(2 * kPeriodMs + 5000)))
        << env.log();
    const std::string url(arrived.front().at("recognition_image_url").as_string());
    // The key must end in kKeyPrefix, "Images/", the sale id and ".jpg".
    EXPECT_NE(url.find("/" + kKeyPrefix + "Images/" + sid + ".jpg"), std::string::npos) << url;
    const std::string picture = env.objectAt(url);
    ASSERT_GT(picture.size(), 4u);
    EXPECT_EQ(picture.substr(0, 2), "\xFF\xD8");  // a JPEG, as the module took it
    // The queue must empty within 5 s of the arrival. The sleep that follows gives the worker four
    // more periods to resend, so a count of one proves nothing was sent twice, and the attributes
    // were not sent again.
    EXPECT_TRUE(waitUntil([&] { return env.count("recognition_queue") == 0; }, seconds(5)));
    std::this_thread::sleep_for(milliseconds(4 * kPeriodMs));
    EXPECT_EQ(env.recognitionsOf(sid).size(), 1u) << "sent once only";
    EXPECT_EQ(env.cloud.received("attributes").size(), 1u) << "attributes sent once while nothing changes";
}

TEST(CloudRecognition, ConnectionCheckFollowsTheToken) {
    // The token endpoint refuses at first: no token, then one once it recovers.
    CloudAgent env(
        {}, [](CloudAgent& e) { e.cloud.fault(R"({"target":"token","mode":"status","status":401})"); });
    // The 401 line in the log shows the agent tried and was refused. Only then is the check
    // expected to give -10002.
    ASSERT_TRUE(
        waitUntil([&] { return env.log().find("Auth error, http response code: 401") != std::string::npos; },
                  seconds(20)))
        << env.log();
    EXPECT_EQ(checkConnect(env.port()), -10002);
    // Clearing the fault lets the next token request succeed, and the check must then turn to 0.
    env.cloud.fault(R"({"target":"token","mode":"none"})");
    EXPECT_TRUE(waitUntil([&] { return checkConnect(env.port()) == 0; }, seconds(20))) << env.log();
}

TEST(CloudRecognition, RefusedByTheCloudStaysQueuedUntilItIsTakenOnce) {
    CloudAgent env;
    ASSERT_TRUE(waitUntil([&] { return checkConnect(env.port()) == 0; }, seconds(20)));
    // Three refused recognition posts and two refused alert posts. Each item must be retried until
    // it is taken, and delivered exactly once.
    env.cloud.fault(R"({"target":"recognition","mode":"status","status":500,"count":3})");
    env.cloud.fault(R"({"target":"alert","mode":"status","status":500,"count":2})");
    const std::string first = env.sale("1001");
    const std::string second = env.sale("1003");
    // A module answering garbage makes one alert.
    env.module.fault(R"({"mode":"nonjson","count":1})");
    EXPECT_EQ(agentJson(env.port(), "GET", "/api/get_device_info").at("code").to_number<int>(), -6103);

    // 30 s leaves room for the retries of both refused items.
    ASSERT_TRUE(waitUntil(
        [&] { return !env.recognitionsOf(second).empty() && env.cloud.received("alerts").size() == 1; },
        seconds(30)))
        << env.log();
    std::this_thread::sleep_for(milliseconds(4 * kPeriodMs));
    EXPECT_EQ(env.recognitionsOf(first).size(), 1u);
    EXPECT_EQ(env.recognitionsOf(second).size(), 1u);
    EXPECT_EQ(env.cloud.received("alerts").size(), 1u);
    EXPECT_EQ(env.count("recognition_queue"), 0);
    EXPECT_EQ(env.count("alert_queue"), 0);
    // The first one's picture went up before its refused POSTs; the resend carries the same URL.
    const std::string url(env.recognitionsOf(first).front().at("recognition_image_url").as_string());
    EXPECT_NE(url.find(first + ".jpg"), std::string::npos) << url;
    // Counts the simulator's 500 replies to recognition posts. Exactly 3 means every refusal was
    // spent on these sales and the next attempt went through.
    int refused = 0;
    for (const auto& request : env.cloud.received("requests")) {
        const auto& r = request.as_object();
        if (endsWith(std::string(r.at("path").as_string()), "/recognition") &&
            r.at("status").to_number<int>() == 500) {
            ++refused;
        }
    }
    EXPECT_EQ(refused, 3);
}

TEST(CloudToken, ShortLifetimesAreRenewedAndARefusedRenewalAuthenticatesAgain) {
    // Renewal is due when less than a minute is left: with 61 s every iteration
    // renews with the refresh token. Once the service forgets its refresh tokens,
    // the renewal is refused and the agent authenticates with its secret.
    CloudAgent env({"--token-lifetime", "61"});
    // Counts token requests by whether they used the refresh token and by the status the simulator
    // gave. Each comparison adds 0 or 1.
    const auto count = [&](bool refresh, int status) {
        int n = 0;
        for (const auto& r : env.cloud.received("token_requests")) {
            n += r.at("refresh").as_bool() == refresh && r.at("status").to_number<int>() == status;
        }
        return n;
    };
    // At least two refresh renewals must succeed while the secret was used only for the first
    // authentication.
    ASSERT_TRUE(waitUntil([&] { return count(true, 200) >= 2; }, seconds(20)))
        << json::serialize(env.cloud.received("token_requests"));
    EXPECT_EQ(count(false, 200), 1);
    // After the simulator forgets its refresh tokens, a refresh must fail with 401. A second
    // authentication with the secret must then succeed.
    env.cloud.call("POST", "/control/token/revoke", R"({"refresh":true})", "application/json");
    EXPECT_TRUE(waitUntil([&] { return count(true, 401) >= 1 && count(false, 200) >= 2; }, seconds(20)))
        << json::serialize(env.cloud.received("token_requests"));
    EXPECT_NE(env.log().find("refresh token fails with http code: 401"), std::string::npos);
    // After the switch, the connection still checks out and a new sale still reaches the cloud.
    EXPECT_EQ(checkConnect(env.port()), 0);
    const std::string sid = env.sale();
    EXPECT_TRUE(waitUntil([&] { return !env.recognitionsOf(sid).empty(); }, seconds(20))) << env.log();
}

TEST(CloudToken, StandardShortAnswerFromTheSimulatorIsRenewedByAuthenticating) {
    CloudAgent env({"--short-token", "--token-lifetime", "61"});
    // Waits for at least three token requests, and every one of them must be a secret
    // authentication, never a refresh.
    ASSERT_TRUE(waitUntil([&] { return env.cloud.received("token_requests").size() >= 3; }, seconds(20)));
    for (const auto& r : env.cloud.received("token_requests")) {
        EXPECT_FALSE(r.at("refresh").as_bool()) << json::serialize(r);
    }
    EXPECT_EQ(checkConnect(env.port()), 0);
}

TEST(CloudToken, StandardOAuthServerGrantsTheAgentAToken) {
    // oidc-provider stands in for the monitoring service: it only knows the token
    // route, so the agent holds a token and its other calls are refused.
    TempDir output, home;
    ModuleSimPeer module(output.path());
    S3rverPeer storage;
    OidcPeer oidc(CloudSimPeer::kClientSecret);
    // The monitoring address is oidc-provider's base URL, and the module and storage are the usual
    // peers.
    AgentProcess agent(home.path(), peersConfig(module.port(), oidc.baseUrl(), storage));
    ASSERT_TRUE(agent.waitReady());
    EXPECT_TRUE(waitUntil([&] { return checkConnect(agent.port()) == 0; }, seconds(20))) << agent.todaysLog();
    // This log line shows the token answer was accepted, not just that the request was made.
    EXPECT_NE(agent.todaysLog().find("Access token received and have size: "), std::string::npos)
        << agent.todaysLog();
    EXPECT_EQ(agent.stop(), 0);
}

// ---- attributes, registry, re-initialisation ----

TEST(CloudAttributes, SentAgainAfterASettingTheModuleAccepted) {
    CloudAgent env;
    // Waits for the single attributes send that follows startup before changing anything.
    ASSERT_TRUE(waitUntil([&] { return env.cloud.received("attributes").size() == 1; }, seconds(20)));
    const json::object change =
        agentJson(env.port(), "POST", "/api/set_predict_speed", R"({"speed":"fast"})");
    ASSERT_EQ(change.at("code").to_number<int>(), 0) << json::serialize(change);
    // The accepted speed change must cause a second send, and that send must carry "fast".
    ASSERT_TRUE(waitUntil([&] { return env.cloud.received("attributes").size() == 2; }, seconds(10)));
    EXPECT_NE(json::serialize(env.cloud.received("attributes").at(1)).find("fast"), std::string::npos)
        << json::serialize(env.cloud.received("attributes").at(1));
    // A read changes nothing.
    EXPECT_EQ(agentJson(env.port(), "GET", "/api/get_calib").at("code").to_number<int>(), 0);
    // After a read and five worker periods, the count must still be 2.
    std::this_thread::sleep_for(milliseconds(5 * kPeriodMs));
    EXPECT_EQ(env.cloud.received("attributes").size(), 2u);
}

TEST(CloudRegistry, PassesTheServiceAnswerThroughAndSubstitutesWhenItIsGone) {
    CloudAgent env;
    ASSERT_TRUE(waitUntil([&] { return checkConnect(env.port()) == 0; }, seconds(20)));
    // In three stages: a working service passes its answer through with a "data" member; a 503
    // from the service must not come back as 200; a stopped service must give 502.
    const HttpAnswer stores = agentCall(env.port(), "GET", "/api/monitoring/stores");
    EXPECT_EQ(stores.status, 200) << stores.body;
    EXPECT_NE(stores.body.find("\"data\""), std::string::npos) << stores.body;

    env.cloud.fault(R"({"target":"registry","mode":"status","status":503})");
    const HttpAnswer refused = agentCall(env.port(), "GET", "/api/monitoring/stores");
    EXPECT_NE(refused.status, 200) << refused.body;

    env.cloud.stop();
    const HttpAnswer gone = agentCall(env.port(), "GET", "/api/monitoring/stores");
    EXPECT_EQ(gone.status, 502) << gone.body;
}

TEST(CloudReinit, SetConfigRebuildsTheClientWhileRequestsAndTheWorkerRun) {
    CloudAgent env;
    ASSERT_TRUE(waitUntil([&] { return checkConnect(env.port()) == 0; }, seconds(20)));
    // Both flags are atomic because four client threads and the test's thread share them.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        // Each thread keeps calling the module through the agent until done is set. A non-200
        // answer and an exception both count as failures.
        clients.emplace_back([&] {
            while (!done) {
                try {
                    if (agentCall(env.port(), "GET", "/api/get_device_info").status != 200) {
                        ++failures;
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        // Five set_config calls, each with a different frequency, kPeriodMs plus 0 to 4, so every
        // call makes a change.
        const json::object answer =
            agentJson(env.port(), "POST", "/api/agent/set_config",
                      R"({"monitoring_request_frequency":)" + std::to_string(kPeriodMs + round) + "}");
        EXPECT_EQ(answer.at("code").to_number<int>(), 0) << json::serialize(answer);
    }
    // done is set only after this sale, so the clients keep calling while the sale is taken.
    const std::string sid = env.sale();
    done = true;
    // The threads capture env and failures by reference, so they must be joined before failures is
    // read and before env goes away.
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(waitUntil([&] { return !env.recognitionsOf(sid).empty(); }, seconds(20))) << env.log();
    // The stored frequency must be the last one written, kPeriodMs + 4.
    EXPECT_EQ(configValue(env.port(), "monitoring_request_frequency"), json::value(kPeriodMs + 4));
}

// ---- remote tasks ----

struct RemoteTask {
    std::string name;
    std::string type;
    std::string data;  // JSON text
    // Runs before the task is enqueued and may be null.
    std::function<void(CloudAgent&)> arrange;
    std::string kind;  // "confirm", "reject" or "error"
    // reject: the description; error: the "error" member; confirm: unused.
    std::string code;
    std::string description;  // error: the description as a shell pattern
    // Runs only when the answer's kind matches, so a wrong kind does not go on into failing
    // lookups.
    std::function<void(CloudAgent&, const json::object& body)> check;
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const RemoteTask& c) {
    return out << c.name;
}

// Patterned contents of known sizes, so an upload can be recognised by its size.
const std::string kEvoA = patterned(1200, 'a');
const std::string kEvoB = patterned(3400, 'b');
const std::string kPackage = patterned(30000, 'p');

// The body must hold exactly one member, "url". Its key is matched as a shell pattern after
// kKeyPrefix, and the stored object is handed to content.
void urlHolds(CloudAgent& env, const json::object& body, const std::string& keyPattern,
              const std::function<void(const std::string&)>& content) {
    ASSERT_EQ(body.size(), 1u) << json::serialize(body);
    const std::string url(body.at("url").as_string());
    EXPECT_TRUE(matchesMessage("*/" + kKeyPrefix + keyPattern, url)) << url;
    content(env.objectAt(url));
}

// Here "value" is JSON text, not an object, so it is parsed first. Parsing throws on text that is
// not a JSON object.
json::object valueOf(const json::object& body) {
    return json::parse(body.at("value").as_string()).as_object();
}

// The trailing "*" accepts any detail after the fixed message.
const std::string kModuleCommandFailed = "Ошибка при выполнении команды. *";

const RemoteTask kTasks[] = {
    {"UnknownTypeIsRejected", "reboot", "{}", nullptr, "reject", "Неизвестная задача: reboot", "", nullptr},
    {"UnknownCommandIsRejected", "exec_command", R"({"kind":"x","cmd":"self_destruct","args":{}})", nullptr,
     "reject", "Неизвестная команда: exec_command", "", nullptr},
    {"ModuleCommandAnswersWithTheModulesAnswer", "exec_command",
     R"({"kind":"x","cmd":"get_device_info","args":{}})", nullptr, "confirm", "", "",
     [](CloudAgent&, const json::object& body) {
         const auto& value = body.at("value").as_object();
         EXPECT_EQ(value.at("code").to_number<int>(), 0);
         // The module's answer is passed back as the value, so the serial is the simulator's.
         EXPECT_EQ(value.at("data").at("sn").as_string(), CloudSimPeer::kDeviceSerial);
     }},
    {"ModuleRefusalIsReportedWithItsCodeAndAnswer", "exec_command",
     R"({"kind":"x","cmd":"get_calib","args":{}})",
     [](CloudAgent& env) { env.module.fault(R"({"mode":"refuse","code":-6213,"commands":["get_calib"]})"); },
     "error", "-6213", kModuleCommandFailed,
     [](CloudAgent&, const json::object& body) {
         // The refusal's code comes inside the value's JSON text.
         EXPECT_EQ(valueOf(body).at("code").to_number<int>(), -6213);
     }},
    {"CommandWithoutArgsIsASystemError", "exec_command", R"({"kind":"x","cmd":"get_calib"})", nullptr,
     "error", "Системная ошибка", "*args*", nullptr},
    {"CameraPictureGoesToStorage", "exec_command", R"({"kind":"x","cmd":"get_image","args":{}})", nullptr,
     "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         urlHolds(env, body, "CameraScreens/*.jpeg",
                  [](const std::string& picture) { EXPECT_EQ(picture.substr(0, 2), "\xFF\xD8"); });
     }},
    {"SettingIsAppliedAndTheAttributesFollow", "exec_command",
     R"({"kind":"x","cmd":"set_predict_speed","args":{"speed":"slow"}})", nullptr, "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         EXPECT_EQ(body.at("value").at("code").to_number<int>(), 0);
         EXPECT_TRUE(waitUntil(
             [&] {
                 const auto all = env.cloud.received("attributes");
                 // Passes once the newest attributes send carries "slow".
                 return all.size() >= 2 && json::serialize(all.back()).find("slow") != std::string::npos;
             },
             seconds(10)));
     }},
    {"LogFileIsStored", "download_log_file", "{}", nullptr, "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         // The stored log must hold the start line with the agent's port.
         const std::string started = "Server started on port " + std::to_string(env.port()) + ";";
         urlHolds(env, body, "Logs/*.log",
                  [&](const std::string& log) { EXPECT_NE(log.find(started), std::string::npos); });
     }},
    {"ConfigFileCarriesTheSecretsInPlainText", "download_config_file", R"({"format":"json"})", nullptr,
     "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         urlHolds(env, body, kDevice + "_*.json", [](const std::string& text) {
             const json::object config = json::parse(text).as_object();
             EXPECT_EQ(config.at("velmora_monitoring_client_secret").as_string(),
                       CloudSimPeer::kClientSecret);
             EXPECT_EQ(config.at("file_storage_service_password").as_string(), S3rverPeer::kSecretKey);
         });
     }},
    {"ConfigFileWithoutParametersIsRefused", "download_config_file", "{}", nullptr, "error",
     "Обработанное исключение", "Ошибка обработки входных параметров", nullptr},
    {"ConfigUploadIsAppliedAndTheClientRebuilt", "upload_config_file",
     R"({"exportType":"s3","filePath":"configs/new.json"})",
     [](CloudAgent& env) {
         // After the upload, the new key is readable through the configuration API, and the log
         // shows the client restarted.
         env.putObject("configs/new.json", R"({"zz_from_task": 7, "logging_level": "info"})");
     },
     "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         EXPECT_TRUE(body.empty()) << json::serialize(body);
         EXPECT_EQ(configValue(env.port(), "zz_from_task"), json::value(7));
         EXPECT_TRUE(waitUntil(
             [&] { return env.log().find("Monitoring started after reinit;") != std::string::npos; },
             seconds(10)));
     }},
    {"ConfigUploadWithAnUnusablePortStoresNothing", "upload_config_file",
     R"({"exportType":"s3","filePath":"configs/port.json"})",
     [](CloudAgent& env) {
         // 70000 is above the largest TCP port, 65535. The whole upload is refused, so zz_refused
         // is not stored either.
         env.putObject("configs/port.json", R"({"zz_refused": 1, "device_port": "70000"})");
     },
     "error", "Обработанное исключение", "*device_port*",
     [](CloudAgent& env, const json::object&) {
         EXPECT_TRUE(configValue(env.port(), "zz_refused").is_null());
         EXPECT_EQ(configValue(env.port(), "device_port").as_string().size() > 0, true);
         EXPECT_NE(configValue(env.port(), "device_port"), json::value("70000"));
     }},
    {"ConfigUploadWithoutFilePathIsASystemError", "upload_config_file", R"({"exportType":"s3"})", nullptr,
     "error", "Системная ошибка", "filePath: *", nullptr},
    {"UpgradeCompletes", "upload_update_file",
     R"({"exportType":"s3","filePath":"firmware/pkg.evo","isDowngrade":false})",
     [](CloudAgent& env) { env.putObject("firmware/pkg.evo", kPackage); }, "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         EXPECT_TRUE(body.empty()) << json::serialize(body);
         // The module received the whole package.
         const auto upgrade = env.moduleState().at("uploads").at("upgrade");
         EXPECT_EQ(upgrade.at("size").to_number<std::size_t>(), kPackage.size());
     }},
    {"UpgradeWhoseStatusTurnsToAFailure", "upload_update_file",
     R"({"exportType":"s3","filePath":"firmware/pkg.evo","isDowngrade":true})",
     [](CloudAgent& env) {
         env.putObject("firmware/pkg.evo", kPackage);
         // The upgrade job's status turns to failure, and that failure's text appears in the error
         // description.
         env.module.fault(R"({"fail_jobs":["upgrade"]})");
     },
     "error", "Обработанное исключение", "Ошибка загрузки файла на устройство: fail to upgrade", nullptr},
    {"UpgradeWithoutIsDowngradeIsASystemError", "upload_update_file",
     R"({"exportType":"s3","filePath":"firmware/pkg.evo"})", nullptr, "error", "Системная ошибка",
     "isDowngrade: *", nullptr},
    {"BackupIsExportedAndStored", "download_recognition_backup_file",
     R"({"recognitionType":"evo","extension":"evom"})", nullptr, "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         urlHolds(env, body, "Backups/" + kDevice + ".evo",
                  [](const std::string& archive) { EXPECT_EQ(archive.substr(0, 2), "PK"); });
     }},
    {"RestoreImportsTheLastEvoOfTheArchive", "upload_recognition_backup_file",
     R"({"exportType":"s3","recognitionType":"evo","filePath":"backups/shop.evom"})",
     [](CloudAgent& env) {
         // The archive holds two .evo files, a folder entry and a text file. The import size must
         // equal kEvoB, the last .evo in the archive.
         env.putObject(
             "backups/shop.evom",
             zipArchive(
                 {{"a.evo", kEvoA}, {"docs/", ""}, {"b.evo", kEvoB}, {"readme.txt", patterned(77, 'r')}}));
     },
     "confirm", "", "",
     [](CloudAgent& env, const json::object& body) {
         EXPECT_TRUE(body.empty()) << json::serialize(body);
         const auto imported = env.moduleState().at("uploads").at("import");
         EXPECT_EQ(imported.at("size").to_number<std::size_t>(), kEvoB.size());
     }},
    {"RestoreKeepsTheTemplatesWhenTheDownloadFails", "upload_recognition_backup_file",
     R"({"exportType":"s3","recognitionType":"evo","filePath":"backups/none.evom","cleanBeforeInstallation":true})",
     nullptr, "error", "Обработанное исключение", "Файл не существует: *",
     [](CloudAgent& env, const json::object&) {
         // Sums the template counts over every item. A total above zero shows nothing was cleaned
         // although cleanBeforeInstallation was set.
         int templates = 0;
         const json::object state = env.moduleState();
         for (const auto& [id, n] : state.at("items").as_object()) {
             templates += n.to_number<int>();
         }
         EXPECT_GT(templates, 0);
         EXPECT_TRUE(env.moduleState().at("uploads").at("import").is_null());
     }},
    {"RestoreRefusesAZipBomb", "upload_recognition_backup_file",
     R"({"exportType":"s3","recognitionType":"evo","filePath":"backups/bomb.evom"})",
     [](CloudAgent& env) {
         // The archive's declared size is made far larger than the 5000 bytes it stores. The task
         // must refuse it before anything is imported.
         env.putObject("backups/bomb.evom",
                       declareSize(zipArchive({{"bomb.evo", std::string(5000, 'z')}}), 0xF0000000u));
     },
     "error", "Обработанное исключение", "Archive too large: *",
     [](CloudAgent& env, const json::object&) {
         EXPECT_TRUE(env.moduleState().at("uploads").at("import").is_null());
     }},
};

// One CloudAgent serves every case. It is made once before the suite and destroyed after it.
class RemoteTasks : public ::testing::TestWithParam<RemoteTask> {
protected:
    static void SetUpTestSuite() { env_ = std::make_unique<CloudAgent>(); }
    static void TearDownTestSuite() { env_.reset(); }
    static std::unique_ptr<CloudAgent> env_;
};
std::unique_ptr<CloudAgent> RemoteTasks::env_;

TEST_P(RemoteTasks, EndWithTheirAnswer) {
    const RemoteTask& c = GetParam();
    CloudAgent& env = *env_;
    // Resets the module simulator and waits for the device id again, so each case starts from the
    // same module state with the agent registered.
    httpCall(env.module.port(), "POST", "/control/reset");
    ASSERT_TRUE(waitUntil(
        [&] { return configValue(env.port(), "velmora_monitoring_device_id") == json::value(kDevice); },
        seconds(20)));
    if (c.arrange) {
        c.arrange(env);
    }
    const std::string id = env.cloud.enqueueTask(kDevice, "", c.type, c.data);
    // The answer is not an object when the cloud got none for this task.
    const json::value answer = env.answerOf(id);
    ASSERT_TRUE(answer.is_object()) << "no answer to " << c.type << "\n" << env.log();
    const json::object& body = answer.at("body").as_object();
    EXPECT_EQ(answer.at("kind").as_string(), c.kind) << json::serialize(answer);
    if (c.kind == "reject") {
        // A rejection's body must be exactly one member, "description", holding the expected text.
        EXPECT_EQ(json::serialize(body), json::serialize(json::object{{"description", c.code}}));
    } else if (c.kind == "error") {
        // An error must carry the expected "error" member, and its description must match the
        // pattern.
        EXPECT_EQ(body.at("error").as_string(), c.code) << json::serialize(body);
        EXPECT_TRUE(matchesMessage(c.description, std::string(body.at("description").as_string())))
            << json::serialize(body);
    }
    if (c.check && answer.at("kind").as_string() == c.kind) {
        c.check(env, body);
    }
    // Exactly one answer, and nothing left in the temporary folder.
    std::this_thread::sleep_for(milliseconds(2 * kPeriodMs));
    EXPECT_EQ(env.cloud.taskAnswers(id).size(), 1u);
    // The message after << is only built on failure, so front() is called only when the folder is
    // not empty.
    EXPECT_TRUE(filesIn(env.tmp.path()).empty()) << "left behind: " << filesIn(env.tmp.path()).front();
}

// Each case's name becomes the suffix of its test name under the "Cloud" prefix.
INSTANTIATE_TEST_SUITE_P(Cloud, RemoteTasks, ::testing::ValuesIn(kTasks),
                         [](const ::testing::TestParamInfo<RemoteTask>& info) { return info.param.name; });

}  // namespace
