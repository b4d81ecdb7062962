#pragma once

// Remote tasks: the table of task handlers by type, the run of one task under the
// handler lock, and the three answers to the service (confirm, reject, error). Every
// failure of a handler is answered; only a failure to deliver an answer leaves
// execute(). The handler lock is taken inside the loop lock, never together with the
// token lock, and a handler takes the configuration lock only around single
// operations.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "task.h"

namespace velmora::Utils {
class StopSignal;
}

namespace velmora::Engine::Sync {

struct MonitoringRun;

class MonitoringTaskDispatcher {
public:
    using Handler = std::function<void(Utils::Models::Task&)>;

    // Answers go to the run's device over its service client; the run's task
    // handler provider runs the built-in tasks, and its re-initialisation follows an
    // applied configuration. `stop` cuts short the retries of a confirmation.
    MonitoringTaskDispatcher(const MonitoringRun& run, const Utils::StopSignal& stop);
    MonitoringTaskDispatcher(const MonitoringTaskDispatcher&) = delete;
    MonitoringTaskDispatcher& operator=(const MonitoringTaskDispatcher&) = delete;

    void registerHandler(const std::string& type, Handler handler);
    // The remote tasks every client knows, each run by the task handler provider.
    void registerBuiltInHandlers();

    void execute(Utils::Models::Task& task);
    void confirm(const Utils::Models::Task& task);
    void reject(const Utils::Models::Task& task, const std::string& reason);
    void reportError(const Utils::Models::Task& task, const std::string& message,
                     const std::string& errorCode, const std::string& details);

private:
    // Raised by a built-in handler whose task handler provider is gone: the task is
    // answered with an error, never confirmed.
    class HandlerUnavailable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Runs a handler (or the re-initialisation after it); a failure is answered with
    // a reject or an error. True when it succeeded.
    bool runAndAnswerFailure(Utils::Models::Task& task, const std::function<void()>& run);
    // confirm, tried again after a failure to deliver it; the last failure is raised.
    void confirmRanTask(const Utils::Models::Task& task);

    const MonitoringRun& run_;
    const Utils::StopSignal& stop_;
    std::mutex mutex_;  // the handler lock
    std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace velmora::Engine::Sync
