// Remote tasks: dispatch through the task handler table and the three answers to
// the service (confirm, reject, error).
#include "monitoring_task_dispatcher.h"

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/json.hpp>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>

#include "errors.h"
#include "logger.h"
#include "monitoring_run.h"
#include "stop_signal.h"
#include "task_handler_provider.h"

namespace velmora::Engine::Sync {
namespace {

using Logging::log;
using Utils::Errors::HardwareException;
using Utils::Models::Task;

// Error code sent in the "error" answer when a handler fails with a system_error, with a JSON
// library error, or because the task handler provider is gone.
const std::string kSystemError = "Системная ошибка";
// Error code sent in the "error" answer for any other std::exception a handler raises.
const std::string kHandledException = "Обработанное исключение";

// The remote tasks every client knows, and the handler of each on the task
// handler provider.
struct BuiltInHandler {
    const char* type;
    void (ITaskHandlerProvider::*handle)(Task&);
    bool announced;  // logs "-->Calling handler for <type>" before the call
};

// Rows are registered in this order under their type. A later registerHandler call for the same
// type replaces a row's handler. Only download_log_file runs without the announcement line.
const BuiltInHandler kBuiltInHandlers[] = {
    {"download_log_file", &ITaskHandlerProvider::handleDownloadLogFile, false},
    {"download_config_file", &ITaskHandlerProvider::handleDownloadConfigFile, true},
    {"upload_config_file", &ITaskHandlerProvider::handleUploadConfigFile, true},
    {"upload_update_file", &ITaskHandlerProvider::handleUploadUpdateFile, true},
    {"download_recognition_backup_file", &ITaskHandlerProvider::handleDownloadRecognitionBackupFile, true},
    {"upload_recognition_backup_file", &ITaskHandlerProvider::handleUploadRecognitionBackupFile, true},
    {"exec_command", &ITaskHandlerProvider::handleHardware, true},
};

// The task's result as the error answer's details; logged before it is sent.
std::string serializedResult(const Task& task) {
    // An empty result serializes as "{}". reportError takes that as no details and leaves the
    // value out.
    std::string text = boost::json::serialize(task.result);
    log().warn("serialized json error:{};", text);
    return text;
}

// A missing parameter (at) or one of another type (as_string, as_int64, ...) is
// reported by the JSON library as std::out_of_range or std::invalid_argument, thrown
// through boost::throw_exception from its own headers; only its parser raises
// system_error. Both are errors of the task's parameters.
bool isJsonLibraryError(const std::exception& error) {
    // An exception not thrown through boost::throw_exception carries no throw location, so it is
    // never counted as a JSON library error.
    const auto* located = dynamic_cast<const boost::exception*>(&error);
    if (located == nullptr) {
        return false;
    }
    const char* const* file = boost::get_error_info<boost::throw_file>(*located);
    // The file recorded is the header that threw. Any path containing "boost/json/" therefore
    // marks a parameter access that did not match the task's JSON.
    return file != nullptr && *file != nullptr &&
           std::string_view(*file).find("boost/json/") != std::string_view::npos;
}

}  // namespace

MonitoringTaskDispatcher::MonitoringTaskDispatcher(const MonitoringRun& run, const Utils::StopSignal& stop)
    : run_(run), stop_(stop) {}

void MonitoringTaskDispatcher::registerHandler(const std::string& type, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assignment, not insert, so registering a type twice keeps the last handler.
    handlers_[type] = std::move(handler);
}

void MonitoringTaskDispatcher::registerBuiltInHandlers() {
    for (const BuiltInHandler& builtIn : kBuiltInHandlers) {
        // The row is captured by value, so the lambda stays valid after the loop. The provider is
        // locked anew on each call, so a provider that expires between tasks is noticed when the
        // next task runs, not at registration.
        registerHandler(builtIn.type, [this, builtIn](Task& task) {
            auto provider = run_.task_handler_provider.lock();
            if (!provider) {
                log().error("task_handler_provider_ expired, can't execute handler");
                throw HandlerUnavailable(builtIn.type);
            }
            if (builtIn.announced) {
                log().info("-->Calling handler for {}", builtIn.type);
            }
            ((*provider).*builtIn.handle)(task);
        });
    }
}

void MonitoringTaskDispatcher::execute(Task& task) {
    // The handler lock is held for the whole task, including the handler and every answer to the
    // service. A handler that calls registerHandler would wait forever on this same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto handler = handlers_.find(task.type);
    if (handler == handlers_.end()) {
        // An unknown type is rejected rather than reported as an error, and no handler runs.
        reject(task, "Неизвестная задача: " + task.type);
        return;
    }
    // A failed handler has already been answered with a reject or an error inside
    // runAndAnswerFailure, so nothing more is sent.
    if (!runAndAnswerFailure(task, [&] { handler->second(task); })) {
        return;
    }
    // The task ran: the cloud learns that, and nothing else, even when the first
    // tries to tell it fail; reporting an error here could make it run an upgrade again.
    confirmRanTask(task);
    // Only an applied configuration re-initialises the runtime. A failure there is answered with
    // an error on top of the confirmation already sent.
    if (task.type == "upload_config_file" && run_.reinit) {
        runAndAnswerFailure(task, run_.reinit);
    }
}

bool MonitoringTaskDispatcher::runAndAnswerFailure(Task& task, const std::function<void()>& run) {
    // Catch order matters: HandlerUnavailable and system_error both derive from std::exception and
    // would otherwise land in the last clause.
    try {
        run();
        return true;
    } catch (const HandlerUnavailable& error) {
        log().error("Task={} with id={} failed: no task handler provider;", task.type, task.id);
        reportError(task, std::string("Обработчик задачи недоступен: ") + error.what(), kSystemError,
                    serializedResult(task));
    } catch (const HardwareException& error) {
        log().error("Task={} with id={} failed with driver error: {}, description: {}", task.type, task.id,
                    error.code(), error.message());
        const std::string details = serializedResult(task);
        // This driver code means the hardware does not know the command, so the task is rejected
        // like an unknown type. The details are still serialized and logged, but only the error
        // answer carries them.
        if (error.code() == "UNKNOWN_HARDWARE_COMMAND") {
            reject(task, "Неизвестная команда: " + task.type);
        } else {
            reportError(task, error.message(), error.code(), details);
        }
    } catch (const boost::system::system_error& error) {
        log().error("Task={} with id={} failed with boost exception: {};", task.type, task.id, error.what());
        reportError(task, error.what(), kSystemError, serializedResult(task));
    } catch (const std::exception& error) {
        if (isJsonLibraryError(error)) {
            log().error("Task={} with id={} failed with boost exception: {};", task.type, task.id,
                        error.what());
            reportError(task, error.what(), kSystemError, serializedResult(task));
            return false;
        }
        // The stack trace is taken here in the catch clause, so it shows where the failure was
        // caught, not where it was thrown.
        const std::string text = Logging::reasonOf(error);
        const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
        log().error("Task={} with id={} failed with std exception: {}, trace: {};", task.type, task.id, text,
                    trace);
        reportError(task, text, kHandledException, serializedResult(task));
    }
    return false;
}

void MonitoringTaskDispatcher::confirmRanTask(const Task& task) {
    constexpr int kAttempts = 3;
    // With three attempts, the waits are 500 ms after the first failure and 1000 ms after the
    // second. The third failure, or any failure once a stop is requested, is logged and rethrown
    // out of execute.
    for (int attempt = 1;; ++attempt) {
        try {
            // Only an exception counts as a failed delivery. confirm logs a non-200 status and
            // returns normally, which ends the loop.
            confirm(task);
            return;
        } catch (const std::exception& error) {
            if (attempt >= kAttempts || stop_.requested()) {
                log().error("Task {} ran, but its confirmation did not reach the service: {};", task.id,
                            Logging::reasonOf(error));
                throw;
            }
            log().warn("Confirmation of task {} not delivered ({}); trying again;", task.id,
                       Logging::reasonOf(error));
        }
        try {
            // A stop during the wait throws StopInterrupted, which is swallowed so the loop makes
            // its next attempt. That attempt's failure then rethrows, because a stop is requested.
            Utils::sleepUnlessStopped(std::chrono::milliseconds(500 * attempt));
        } catch (const Utils::StopInterrupted&) {
            // One more try within the stop's grace.
        }
    }
}

void MonitoringTaskDispatcher::confirm(const Task& task) {
    // The task's result is posted unchanged as the body, to /api/v1/devices/<device
    // id>/tasks/<task id>/confirm.
    const auto response = run_.client->Post(run_.fullPath("/tasks", task.id, "confirm"), task.result);
    if (response.status != 200) {
        log().error("Failed to confirm task {}: {}", task.id, response.reason);
    }
}

void MonitoringTaskDispatcher::reject(const Task& task, const std::string& reason) {
    boost::json::object body;
    body["description"] = reason;
    const auto response = run_.client->Post(run_.fullPath("/tasks", task.id, "reject"), body);
    if (response.status != 200) {
        log().error("Failed to reject task {}: {} and task reject reason: {}", task.id, response.reason,
                    reason);
    }
}

void MonitoringTaskDispatcher::reportError(const Task& task, const std::string& message,
                                           const std::string& errorCode, const std::string& details) {
    boost::json::object body;
    body["error"] = errorCode;
    body["description"] = message;
    // The details are the result already serialized, so "value" holds a JSON string rather than a
    // nested object.
    if (details != "{}") {
        body["value"] = details;
    }
    const auto response = run_.client->Post(run_.fullPath("/tasks", task.id, "error"), body);
    if (response.status != 200) {
        log().error("Failed to report error task {}: {} and task error message: {}", task.id, response.reason,
                    message);
    }
}

}  // namespace velmora::Engine::Sync
