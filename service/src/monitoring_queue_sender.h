#pragma once

// Sends the queued recognitions (each with its camera picture in object storage)
// and the queued alerts to the monitoring service. An entry the cloud refuses waits
// for its own next try while those behind it go on; a cloud or storage in trouble
// pauses its queue; a throttling cloud (429 or 503 with Retry-After) pauses both
// until the time it named. Worker thread only, under the loop lock; the
// configuration lock is taken around each single queue operation and never across
// a network call.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "monitoring_run.h"
#include "queries.h"
#include "restclient.h"

namespace velmora::Engine::Sync {

class MonitoringToken;

class MonitoringQueueSender {
public:
    // Sends over the run's service client with `token` (dropped when the service
    // refuses it); `running` going false ends the sending between two entries.
    MonitoringQueueSender(const MonitoringRun& run, MonitoringStore store, MonitoringToken& token,
                          const std::atomic<bool>& running);
    MonitoringQueueSender(const MonitoringQueueSender&) = delete;
    MonitoringQueueSender& operator=(const MonitoringQueueSender&) = delete;

    // Each queue is sent back to back until it is empty, paused, or `budgetEnd` has
    // passed (the alerts get one send even then). `more` is set when due entries
    // were left for lack of time. false: the database failed.
    bool sendRecognitions(std::chrono::steady_clock::time_point budgetEnd, bool& more);
    bool sendAlerts(std::chrono::steady_clock::time_point budgetEnd, bool& more);

    // When the service last accepted a recognition or an alert (its POST answered
    // 200); none before the first. Safe from any thread.
    std::optional<std::chrono::system_clock::time_point> lastRecognitionAccepted() const;
    std::optional<std::chrono::system_clock::time_point> lastAlertAccepted() const;

private:
    // What became of one queue entry's send.
    enum class Delivery {
        Accepted,  // the cloud took it; it left the queue
        Deferred,  // it waits for its own next try; the entries behind it go on
        Paused,    // the queue waits: the cloud or the storage is not taking anything now
    };

    Delivery sendRecognition(Utils::Queries::RecognitionQueueEntry& entry);
    Delivery sendAlert(const Utils::Queries::AlertQueueEntry& alert);
    // The answer to a queue entry's POST that was not 200: a refusal of that entry
    // defers it alone, anything else pauses its queue. `what` names the entry.
    Delivery answerFailedPost(
        const REST::RawResponse& response, const std::string& what, int attempts,
        const std::function<void(long long nextTryMs, const std::string& refusal)>& defer);
    // The next try of an entry that failed `attempts` times before: one period,
    // doubling with every attempt, at most an hour.
    long long retryPauseMs(int attempts) const;
    bool sendingPaused() const;

    const MonitoringRun& run_;
    MonitoringStore store_;
    MonitoringToken& token_;
    const std::atomic<bool>& running_;
    // Until when a throttling cloud asked the worker not to send (Retry-After).
    std::chrono::steady_clock::time_point sending_paused_until_{};
    // Milliseconds since the epoch of the last accepted POSTs; 0 for none yet.
    std::atomic<long long> last_recognition_accepted_ms_{0};
    std::atomic<long long> last_alert_accepted_ms_{0};
};

}  // namespace velmora::Engine::Sync
