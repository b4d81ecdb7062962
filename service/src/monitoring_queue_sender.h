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
#include <vector>

#include <boost/json/fwd.hpp>

#include "monitoring_run.h"
#include "queries.h"
#include "restclient.h"

namespace velmora::Engine {
class ServiceContext;
}

namespace velmora::Engine::Sync {

class MonitoringToken;

class MonitoringQueueSender {
public:
    // Sends over the run's service client with `token` (dropped when the service
    // refuses it); `running` going false ends the sending between two entries.
    MonitoringQueueSender(const MonitoringRun& run, ServiceContext& context, MonitoringToken& token,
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

    // What differs between the two queues (their texts, queries and payloads); one
    // routine sends both.
    template <typename Entry>
    struct Queue;
    static const Queue<Utils::Queries::RecognitionQueueEntry> kRecognitions;
    static const Queue<Utils::Queries::AlertQueueEntry> kAlerts;

    // The steps of one queue: take the oldest due entry, prepare it (for a
    // recognition: upload or skip its picture, read its candidates, build the
    // payload), post it, and settle the answer (delete it, defer it on a refusal,
    // or pause the queue).
    template <typename Entry>
    bool sendQueue(const Queue<Entry>& queue, std::chrono::steady_clock::time_point budgetEnd, bool& more);
    template <typename Entry>
    Delivery sendEntry(const Queue<Entry>& queue, Entry& entry);
    template <typename Entry>
    std::optional<REST::RawResponse> post(const Queue<Entry>& queue, const boost::json::object& payload);
    template <typename Entry>
    Delivery settle(const Queue<Entry>& queue, const Entry& entry, const REST::RawResponse& response);
    // Runs `store` (a deferral of `entry`) under the configuration lock; a failure is
    // logged, and the entry is simply due again.
    template <typename Entry>
    void storeNextTry(const Queue<Entry>& queue, const Entry& entry,
                      const std::function<void(Poco::Data::Session&)>& store);

    // A recognition's preparation; a Delivery when it goes no further this time.
    std::optional<Delivery> prepareRecognition(Utils::Queries::RecognitionQueueEntry& entry,
                                               boost::json::object& payload);
    std::optional<Delivery> uploadPicture(Utils::Queries::RecognitionQueueEntry& entry);
    std::optional<Delivery> readCandidates(const Utils::Queries::RecognitionQueueEntry& entry,
                                           std::vector<Utils::Queries::RecognitionValueEntry>& candidates);
    std::optional<Delivery> prepareAlert(Utils::Queries::AlertQueueEntry& alert,
                                         boost::json::object& payload);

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
    // The configuration map, the configuration lock and the database session.
    ServiceContext& context_;
    MonitoringToken& token_;
    const std::atomic<bool>& running_;
    // Until when a throttling cloud asked the worker not to send (Retry-After).
    std::chrono::steady_clock::time_point sending_paused_until_{};
    // Milliseconds since the epoch of the last accepted POSTs; 0 for none yet.
    std::atomic<long long> last_recognition_accepted_ms_{0};
    std::atomic<long long> last_alert_accepted_ms_{0};
};

}  // namespace velmora::Engine::Sync
