// The monitoring worker: once per request period it makes sure a token is held,
// finds the device id (again every period until it has one), reports changed
// attributes, sends the queued recognitions and then the alerts back to back for
// about one period, and runs one remote task. Each step is a named block with its
// timing line; the parts do the work and the loop keeps the order.
#include <chrono>
#include <optional>

#include <boost/json.hpp>

#include "device_data_provider.h"
#include "logger.h"
#include "monitoring.h"
#include "monitoring_block_timer.h"
#include "monitoring_documents.h"

namespace velmora::Engine::Sync {
namespace {

using Logging::log;

}  // namespace

void MonitoringDriver::loop() {
    const Utils::StopSignal::Binding stopBinding(stop_signal_);
    while (running_) {
        std::unique_lock<std::mutex> lock(loop_mutex_);
        if (!running_) {
            return;
        }
        log().info("loop() started;");
        try {
            runIteration(lock);
        } catch (const std::exception& error) {
            // Every step handles its own expected failures; this keeps the worker
            // alive through anything else.
            log().error("loop() iteration failed: {};", Logging::reasonOf(error));
            waitPeriod(lock);
        } catch (...) {
            log().error("loop() iteration failed: unknown error;");
            waitPeriod(lock);
        }
        log().info("current loop() finished");
    }
}

bool MonitoringDriver::waitPeriod(std::unique_lock<std::mutex>& lock) {
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::milliseconds(run_.request_frequency);
    return wake_.wait_until(lock, deadline, [this] { return !running_; });
}

void MonitoringDriver::runIteration(std::unique_lock<std::mutex>& lock) {
    if (!tokenStep()) {
        waitPeriod(lock);
        return;
    }
    if (!running_) {
        return;
    }
    // Held for the rest of the iteration, so the provider outlives its use here.
    const auto deviceData = run_.device_data_provider.lock();
    if (!deviceData) {
        // Without it the device id and the attributes cannot be had; the queues and
        // the tasks still go on when the id is known.
        log().error("device_data_provider_ expired, reinit required to continue event loop...");
    } else {
        if (!autosearchStep(*deviceData)) {
            waitPeriod(lock);
            return;
        }
        if (!running_) {
            return;
        }
        attributesStep(*deviceData);
    }
    // Every per-device path needs the id: without one the queues wait.
    if (run_.device_id.empty()) {
        waitPeriod(lock);
        return;
    }
    if (!running_) {
        return;
    }
    // About one period of sending, so a backlog drains within minutes while a task
    // still gets its turn every period.
    const auto budgetEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(run_.request_frequency);
    bool more = false;
    if (!sender_.sendRecognitions(budgetEnd, more)) {
        waitPeriod(lock);
        return;
    }
    if (!running_) {
        return;
    }
    if (!sender_.sendAlerts(budgetEnd, more)) {
        waitPeriod(lock);
        return;
    }
    if (!running_) {
        return;
    }
    taskStep();
    // An iteration whose sending took the whole budget has had its period already:
    // the next one starts at once, until the backlog is gone.
    if (running_ && !more) {
        waitPeriod(lock);
    }
}

bool MonitoringDriver::tokenStep() {
    const BlockTimer timer("Token check", true);
    try {
        if (!token_.refreshIfNeeded()) {
            log().info("Monitoring refresh token;");
            return false;
        }
    } catch (const std::exception& error) {
        log().info("Auth error: {};", Logging::reasonOf(error));
        return false;
    }
    timer.report();
    return true;
}

bool MonitoringDriver::autosearchStep(DeviceDataProvider& deviceData) {
    const BlockTimer timer("Autosearch device_id", false);
    if (run_.device_id.empty()) {
        std::optional<std::string> found = registry_.searchDeviceId(deviceData);
        if (!found) {
            return false;
        }
        run_.device_id = std::move(*found);
    }
    timer.report();
    return true;
}

void MonitoringDriver::attributesStep(DeviceDataProvider& deviceData) {
    if (run_.device_id.empty() || !deviceData.need_sending_attributes()) {
        return;
    }
    const BlockTimer timer("Attributes sending", true);
    try {
        const boost::json::array attributes = deviceData.get_attributes();
        if (!attributes.empty()) {
            const auto response = run_.client->Post(fullPath("/attributes"), attributes);
            if (response.status == 200) {
                deviceData.attributes_send();
            } else if (response.status == 401) {
                token_.drop();
            }
        }
    } catch (const std::exception& error) {
        log().error("send_attribute() exception: {};", Logging::reasonOf(error));
    }
    timer.report();
}

void MonitoringDriver::taskStep() {
    if (!run_.getting_tasks) {
        return;
    }
    const BlockTimer timer("Tasks fetching", true);
    std::optional<Utils::Models::Task> task;
    try {
        const auto response = run_.client->Get(fullPath("/task"));
        if (response.status == 204) {
            log().info("No tasks available;");
        } else if (response.status != 200) {
            log().warn("Task fetch failed: status {} {};", response.status, response.reason);
            if (response.status == 401) {
                token_.drop();
            }
        } else {
            task = readTask(response.body);
        }
    } catch (const std::exception& error) {
        log().warn("Task fetch failed: {};", Logging::reasonOf(error));
        task.reset();
    }
    if (task) {
        log().info("Received task: id={} type={};", task->id, task->type);
        try {
            dispatcher_.execute(*task);
        } catch (const std::exception& error) {
            log().warn("Task {} not answered: {};", task->id, Logging::reasonOf(error));
        }
    }
    timer.report();
}

}  // namespace velmora::Engine::Sync
