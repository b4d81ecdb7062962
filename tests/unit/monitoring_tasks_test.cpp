// The task protocol against a recording peer: dispatch through the handler table,
// the answer each outcome earns, and the handlers reached through their interface.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "captured_log.h"
#include "errors.h"
#include "monitoring.h"
#include "monitoring_bench.h"
#include "test_support.h"

namespace orvix::test {
namespace {

using velmora::Utils::Errors::HardwareException;
using velmora::Utils::Models::Task;

// Base of every answer URI: the outcome word "confirm", "reject" or "error" is appended to it, and
// the 7 matches the id that makeTask gives each task.
const std::string kTaskPath = "/api/v1/devices/D/tasks/7/";

// Default responder: every request is answered with status 200 and an empty JSON object, so each
// answer counts as delivered.
CannedReply ok(const RecordedRequest&) {
    return jsonReply(200, "{}");
}

// Builds the task that each test dispatches: id "7" to match kTaskPath, the given type, and one
// data entry "file", so that any other key is absent.
Task makeTask(const std::string& type) {
    Task task;
    task.id = "7";
    task.type = type;
    task.data["file"] = "a.evom";
    return task;
}

// Expected bodies are compared as serialized strings, and boost::json::object keeps insertion
// order. So {"url",...},{"size",3} must be listed in the order the handler wrote them.
std::string compact(const boost::json::object& object) {
    return boost::json::serialize(object);
}

// Expected error body: "error" and "description" are always present, and "value" only when given.
// The value is the task result already serialized to a string, e.g. R"({"step":"upload"})", not a
// nested object.
boost::json::object errorBody(const std::string& error, const std::string& description,
                              const char* value = nullptr) {
    boost::json::object body;
    body["error"] = error;
    body["description"] = description;
    if (value != nullptr) {
        body["value"] = value;
    }
    return body;
}

// The text the JSON library gives a failure, taken from the library itself.
std::string libraryText(const std::function<void()>& fail) {
    // Expected descriptions come from running the same failing call, so the tests never hard-code
    // the library's wording. A call that does not throw yields "no error", which no expected body
    // matches.
    try {
        fail();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// makeTask sets only "file", so reading "x" makes the JSON library throw its missing-key error.
void readMissing(Task& t) {
    (void)t.data.at("x");
}
// Stores a number, then reads it back as a string, so the library throws its type error rather
// than a missing-key error.
void readMistyped(Task& t) {
    t.data["n"] = 5;
    (void)t.data.at("n").as_string();
}
// Truncated input makes the parser itself throw; the task is ignored.
void parseBroken(Task&) {
    (void)boost::json::parse("{\"x\":");
}
// The description the driver should give for readMissing. It is shared by the outcome table and
// the log test, so both follow the library text.
std::string missingKeyText() {
    Task t;
    return libraryText([&] { readMissing(t); });
}

// One task outcome: the handler's behaviour and the one answer the service gets.
struct TaskCase {
    // Used as the test name suffix by the name generator in INSTANTIATE_TEST_SUITE_P, so each
    // entry needs a unique identifier.
    const char* name;
    std::string type;
    std::function<void(Task&)> handler;  // empty: no handler of this type
    std::string answer;                  // "confirm", "reject" or "error"
    // Called only inside the test, so library texts are produced at run time rather than when the
    // table is built.
    std::function<boost::json::object()> body;
};

// Outcome rules: an unregistered type is rejected, and a clean run is confirmed with the result as
// its body. A HardwareException becomes an error whose "error" is its code, except that the
// UNKNOWN_HARDWARE_COMMAND code is rejected. JSON-library exceptions and other exceptions get two
// different error labels. A result written before any throw travels in "value".
const TaskCase kTaskCases[] = {
    {"UnknownTypeIsRejected",
     "reboot",
     {},
     "reject",
     [] {
         return boost::json::object{{"description", "Неизвестная задача: reboot"}};
     }},
    {"ResultIsConfirmedUnchanged", "download_config_file",
     [](Task& t) {
         t.result["url"] = "http://storage/x.json";
         t.result["size"] = 3;
     },
     "confirm",
     [] {
         return boost::json::object{{"url", "http://storage/x.json"}, {"size", 3}};
     }},
    {"EmptyResultIsConfirmedAsEmptyObject", "download_config_file", [](Task&) {}, "confirm",
     [] { return boost::json::object{}; }},
    {"HardwareErrorWithoutResult", "exec_command",
     [](Task&) { throw HardwareException("-6103", "Camera lost"); }, "error",
     [] { return errorBody("-6103", "Camera lost"); }},
    {"HardwareErrorCarriesTheResult", "exec_command",
     [](Task& t) {
         // Written before the throw, yet it still reaches the service, serialized into "value".
         t.result["step"] = "upload";
         throw HardwareException("-6211", "File verification failed");
     },
     "error", [] { return errorBody("-6211", "File verification failed", R"({"step":"upload"})"); }},
    {"UnknownHardwareCommandIsRejected", "exec_command",
     [](Task&) { throw HardwareException("UNKNOWN_HARDWARE_COMMAND", "no such command"); }, "reject",
     [] {
         // The reject description names the task type, not the hardware code or its message.
         return boost::json::object{{"description", "Неизвестная команда: exec_command"}};
     }},
    {"MissingParameterIsASystemError", "upload_update_file", readMissing, "error",
     [] { return errorBody("Системная ошибка", missingKeyText()); }},
    {"MistypedParameterIsASystemError", "upload_update_file", readMistyped, "error",
     [] {
         Task t;
         return errorBody("Системная ошибка", libraryText([&] { readMistyped(t); }));
     }},
    {"ParserErrorIsASystemError", "upload_update_file", parseBroken, "error",
     [] {
         Task t;
         return errorBody("Системная ошибка", libraryText([&] { parseBroken(t); }));
     }},
    {"OutOfRangeOutsideTheJsonLibraryIsAHandledException", "upload_update_file",
     [](Task&) { (void)std::string("ab").at(5); }, "error",
     [] { return errorBody("Обработанное исключение", libraryText([] { (void)std::string("ab").at(5); })); }},
    {"OtherExceptionIsAHandledException", "upload_update_file",
     [](Task&) { throw std::runtime_error("disk full"); }, "error",
     [] { return errorBody("Обработанное исключение", "disk full"); }},
    {"HandledExceptionCarriesTheResult", "upload_update_file",
     [](Task& t) {
         t.result["done"] = false;
         throw std::logic_error("half way");
     },
     "error", [] { return errorBody("Обработанное исключение", "half way", R"({"done":false})"); }},
};

// Each test gets a recording service and a bench configured against it through configureStopped;
// tasks run only when a test calls executeTaskHandler.
class MonitoringTasks : public ::testing::Test {
protected:
    // Defaults are no handler provider, no reinit callback and a 200 reply to every answer. The
    // tests use reinit as the callback that follows a confirmed configuration upload.
    void configure(std::shared_ptr<velmora::Engine::Sync::ITaskHandlerProvider> tasks = nullptr,
                   std::function<void()> reinit = {}, RecordingServer::Responder responder = ok) {
        MonitoringSetup setup;
        setup.tasks = std::move(tasks);
        setup.reinit = std::move(reinit);
        bench_.configureStopped(service_, setup, std::move(responder));
    }

    // Declared before bench_, so members are destroyed in reverse order: bench_ goes first and
    // service_ outlives it.
    RecordingServer service_;
    MonitoringBench bench_;
};

// Runs SendsExactlyOneAnswer once for each entry of kTaskCases.
class MonitoringTaskOutcome : public MonitoringTasks, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(MonitoringTaskOutcome, SendsExactlyOneAnswer) {
    const TaskCase& c = GetParam();
    configure();
    // Proves that a case with an empty handler registers nothing, so the driver answers without
    // calling any code.
    bool ran = false;
    if (c.handler) {
        // The wrapper holds c by reference, which stays valid because GetParam's case lives for
        // the whole test.
        bench_.driver().registerTaskHandler(c.type, [&ran, &c](Task& task) {
            ran = true;
            c.handler(task);
        });
    }
    Task task = makeTask(c.type);
    bench_.driver().executeTaskHandler(task);

    EXPECT_EQ(ran, static_cast<bool>(c.handler));
    const auto requests = bench_.requests(service_);
    // Lists every method and URI received, so a count mismatch shows which extra answers were
    // sent.
    std::string received;
    for (const auto& request : requests) {
        received += " " + request.method + " " + request.uri;
    }
    ASSERT_EQ(requests.size(), 1u) << received;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, kTaskPath + c.answer);
    EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json");
    // Byte-exact body check: the driver must emit compact JSON in the same key order as the
    // expected object.
    EXPECT_EQ(requests[0].body, compact(c.body()));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MonitoringTaskOutcome, ::testing::ValuesIn(kTaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each failure class is logged at error level with its own wording. Hardware failures show code
// and description, JSON-library failures show the library text followed by ";", and other std
// exceptions carry a stack trace.
TEST_F(MonitoringTasks, FailuresAreLoggedWithTheirClass) {
    configure();
    CapturedLog log;
    bench_.driver().registerTaskHandler("a", [](Task&) { throw HardwareException("-6103", "Camera lost"); });
    bench_.driver().registerTaskHandler("b", readMissing);
    bench_.driver().registerTaskHandler("c", [](Task&) { throw std::runtime_error("disk full"); });
    for (const char* type : {"a", "b", "c"}) {
        Task task = makeTask(type);
        bench_.driver().executeTaskHandler(task);
    }
    EXPECT_EQ(
        log.count("error", "Task=a with id=7 failed with driver error: -6103, description: Camera lost"), 1u);
    EXPECT_EQ(log.count("error", "Task=b with id=7 failed with boost exception: " + missingKeyText() + ";"),
              1u);
    // Each of the three failures also logs its empty result "{}" as a warning, hence a count of 3.
    EXPECT_EQ(log.count("warning", "serialized json error:{};"), 3u);

    // Keeps the last log line starting with the prefix for type c; rfind at position 0 is a
    // starts-with test.
    std::string traced;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("Task=c with id=7 failed with std exception: disk full, trace: ", 0) == 0) {
            traced = line.text;
        }
    }
    // The stack trace, one numbered frame per line.
    EXPECT_NE(traced.find("0# "), std::string::npos) << traced;
    // Frames after the first start on a new line with a leading space, as in "\n 1# ".
    EXPECT_NE(traced.find("\n 1# "), std::string::npos) << traced;
}

// A second registration of a type replaces the first rather than chaining; running it yields
// "second" once, not "firstsecond".
TEST_F(MonitoringTasks, RegisteringATypeAgainReplacesItsHandler) {
    configure();
    std::string ran;
    bench_.driver().registerTaskHandler("custom", [&ran](Task&) { ran += "first"; });
    bench_.driver().registerTaskHandler("custom", [&ran](Task&) { ran += "second"; });
    Task task = makeTask("custom");
    bench_.driver().executeTaskHandler(task);
    EXPECT_EQ(ran, "second");
}

// Each built-in task type, paired with the provider method name that RecordingTaskHandlers records
// for it.
const std::pair<const char*, const char*> kBuiltIns[] = {
    {"download_log_file", "handleDownloadLogFile"},
    {"download_config_file", "handleDownloadConfigFile"},
    {"upload_config_file", "handleUploadConfigFile"},
    {"upload_update_file", "handleUploadUpdateFile"},
    {"download_recognition_backup_file", "handleDownloadRecognitionBackupFile"},
    {"upload_recognition_backup_file", "handleUploadRecognitionBackupFile"},
    {"exec_command", "handleHardware"},
};

TEST_F(MonitoringTasks, BuiltInTypesReachTheirHandlersThroughTheProvider) {
    auto handlers = std::make_shared<RecordingTaskHandlers>();
    // Writes the method name into the result, so the confirm body shows which handler ran.
    handlers->action = [](const std::string& handler, Task& task) { task.result["by"] = handler; };
    configure(handlers);

    CapturedLog log;
    for (const auto& [type, handler] : kBuiltIns) {
        SCOPED_TRACE(type);
        Task task = makeTask(type);
        bench_.driver().executeTaskHandler(task);
        ASSERT_FALSE(handlers->calls().empty());
        // calls() accumulates across the loop, so only the newest entry belongs to this type.
        EXPECT_EQ(handlers->calls().back(), handler);
        const auto requests = bench_.requests(service_);
        EXPECT_EQ(requests.back().uri, kTaskPath + "confirm");
        EXPECT_EQ(requests.back().body, compact(boost::json::object{{"by", handler}}));
        // download_log_file is the only built-in type dispatched without the info line; every
        // other type logs it exactly once.
        EXPECT_EQ(log.count("info", std::string("-->Calling handler for ") + type),
                  std::string(type) == "download_log_file" ? 0u : 1u);
    }
    // One provider call per built-in type and no extra calls.
    EXPECT_EQ(handlers->calls().size(), std::size(kBuiltIns));
}

// Without its handlers a task cannot run: it is answered as a failure, never confirmed.
TEST_F(MonitoringTasks, WithoutAProviderEveryBuiltInTypeGetsAnErrorAnswer) {
    // With no provider, built-in types are not treated as unknown: they get an error answer with
    // the JSON-library label, not a reject.
    configure(nullptr);
    CapturedLog log;
    for (const auto& [type, handler] : kBuiltIns) {
        SCOPED_TRACE(type);
        Task task = makeTask(type);
        bench_.driver().executeTaskHandler(task);
        const auto requests = bench_.requests(service_);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().uri, kTaskPath + "error");
        EXPECT_EQ(
            requests.back().body,
            compact(errorBody("Системная ошибка", std::string("Обработчик задачи недоступен: ") + type)));
    }
    // Exactly one answer per dispatched task, counted over the whole loop.
    EXPECT_EQ(bench_.requests(service_).size(), std::size(kBuiltIns));
    EXPECT_EQ(log.count("error", "task_handler_provider_ expired, can't execute handler"),
              std::size(kBuiltIns));
}

// Dropping the test's shared_ptr after configure is enough for the driver to see the provider as
// gone, so the driver keeps no owning reference to it.
TEST_F(MonitoringTasks, AProviderGoneSinceTheSettingsGivesAnErrorAnswer) {
    auto handlers = std::make_shared<RecordingTaskHandlers>();
    configure(handlers);
    handlers.reset();
    Task task = makeTask("exec_command");
    bench_.driver().executeTaskHandler(task);
    const auto requests = bench_.requests(service_);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uri, kTaskPath + "error");
    EXPECT_EQ(requests[0].body,
              compact(errorBody("Системная ошибка", "Обработчик задачи недоступен: exec_command")));
}

TEST_F(MonitoringTasks, ConfigurationUploadRebuildsAfterItsConfirmation) {
    size_t answersBeforeRebuild = 0;
    int rebuilds = 0;
    auto handlers = std::make_shared<RecordingTaskHandlers>();
    // The callback records how many answers exist when the rebuild runs; a value of 1 proves the
    // confirmation went out first.
    configure(handlers, [&] {
        ++rebuilds;
        answersBeforeRebuild = bench_.requests(service_).size();
    });

    Task upload = makeTask("upload_config_file");
    bench_.driver().executeTaskHandler(upload);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(answersBeforeRebuild, 1u);
    EXPECT_EQ(bench_.requests(service_).back().uri, kTaskPath + "confirm");

    // Other types and failed uploads do not rebuild.
    Task other = makeTask("download_config_file");
    bench_.driver().executeTaskHandler(other);
    // From here every handler throws, so this upload is answered with an error and the rebuild
    // must not run.
    handlers->action = [](const std::string&, Task&) { throw std::runtime_error("bad config"); };
    Task failed = makeTask("upload_config_file");
    bench_.driver().executeTaskHandler(failed);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(bench_.requests(service_).back().uri, kTaskPath + "error");
}

// A rebuild that throws after the confirmation leads to a second answer, an error with the
// handled-exception label. One task then gets two answers, in that order.
TEST_F(MonitoringTasks, AFailedRebuildAddsAnErrorAnswerAfterTheConfirmation) {
    auto handlers = std::make_shared<RecordingTaskHandlers>();
    configure(handlers, [] { throw std::runtime_error("rebuild failed"); });
    Task upload = makeTask("upload_config_file");
    bench_.driver().executeTaskHandler(upload);
    const auto requests = bench_.requests(service_);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].uri, kTaskPath + "confirm");
    EXPECT_EQ(requests[1].uri, kTaskPath + "error");
    EXPECT_EQ(requests[1].body, compact(errorBody("Обработанное исключение", "rebuild failed")));
}

// A refused answer is logged once and not repeated.
TEST_F(MonitoringTasks, RefusedAnswersAreLoggedOnce) {
    // Every answer gets status 500. No provider is needed because the types used are custom or
    // unregistered.
    configure(nullptr, {}, [](const RecordedRequest&) { return jsonReply(500, "{}"); });
    struct Case {
        std::string type;
        std::function<void(Task&)> handler;
        std::string line;
    };
    // One case per answer kind. Each logged failure names the action, task 7 and the HTTP reason
    // phrase; reject and error lines also append their reason.
    const Case cases[] = {
        {"ok", [](Task&) {}, "Failed to confirm task 7: Internal Server Error"},
        {"unknown",
         {},
         "Failed to reject task 7: Internal Server Error and task reject reason: Неизвестная задача: "
         "unknown"},
        {"fails", [](Task&) { throw std::runtime_error("boom"); },
         "Failed to report error task 7: Internal Server Error and task error message: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        if (c.handler) {
            bench_.driver().registerTaskHandler(c.type, c.handler);
        }
        CapturedLog log;
        const size_t before = bench_.requests(service_).size();
        Task task = makeTask(c.type);
        bench_.driver().executeTaskHandler(task);
        // Exactly one new request per task: a refused answer is not sent again.
        EXPECT_EQ(bench_.requests(service_).size(), before + 1);
        EXPECT_EQ(log.count("error", c.line), 1u);
    }
}

// Destroying the server after configuration leaves the answer undeliverable. The resulting failure
// propagates out of executeTaskHandler as an exception.
TEST(MonitoringTaskTransport, AnAnswerThatCannotBeDeliveredLeavesTheDispatcher) {
    auto service = std::make_unique<RecordingServer>();
    MonitoringBench bench;
    // A default setup has no provider, so "reboot" is unregistered and leads to a reject that
    // cannot reach anyone.
    bench.configureStopped(*service, MonitoringSetup{}, ok);
    service.reset();
    Task task = makeTask("reboot");
    EXPECT_ANY_THROW(bench.driver().executeTaskHandler(task));
}

}  // namespace
}  // namespace orvix::test
