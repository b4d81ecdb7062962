// Sending of the recognition and alert queues; see monitoring_queue_sender.h.
#include "monitoring_queue_sender.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include "logger.h"
#include "monitoring_block_timer.h"
#include "monitoring_token.h"
#include "pictures_in_flight.h"
#include "s3client_provider.h"
#include "service_context.h"

namespace velmora::Engine::Sync {
namespace {

using Logging::log;
using namespace Utils::Queries;

const std::string kObjectKeyPrefix = "VelmoraMonitoring/RecognitionModules/";

// This is wall-clock time, unlike the steady clock used for the throttle pause and the budget,
// because these values are compared with the due times written to the queues and are returned as
// system_clock points.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long a 429 or 503 answer asks the client to wait: Retry-After as seconds or
// as an HTTP date; none when it is absent or unreadable. At most an hour.
std::optional<std::chrono::milliseconds> retryAfter(const REST::RawResponse& response) {
    // Header names are compared case-insensitively. If the header appears more than once, the last
    // value wins.
    std::string text;
    for (const auto& [name, value] : response.headers) {
        if (Poco::icompare(name, "Retry-After") == 0) {
            text = Poco::trim(value);
        }
    }
    // A missing or blank header gives no wait, so the caller treats the answer like any other 429
    // or 503.
    if (text.empty()) {
        return std::nullopt;
    }
    long long ms = 0;
    unsigned seconds = 0;
    // This is the delta-seconds form: "120" gives 120000 ms. A negative or non-numeric text fails
    // here and is then tried as a date.
    if (Poco::NumberParser::tryParseUnsigned(text, seconds)) {
        ms = static_cast<long long>(seconds) * 1000;
    } else {
        Poco::DateTime date;
        int zone = 0;
        // A text that is neither a number nor an HTTP date gives no wait.
        if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, text, date, zone)) {
            return std::nullopt;
        }
        // The parser returns the written clock fields and the zone offset in seconds. Timestamp
        // counts microseconds, so subtracting zone × 1000000 gives the UTC instant; an HTTP date
        // in GMT has zone 0.
        const Poco::Timestamp when =
            date.timestamp() - static_cast<Poco::Timestamp::TimeDiff>(zone) * 1000000;
        // The microsecond difference divided by 1000 gives milliseconds. A date already past
        // clamps to 0, so the answer still pauses, but only until now.
        ms = std::max<long long>(0, (when - Poco::Timestamp()) / 1000);
    }
    // The wait is capped at 3600000 ms: "7200" gives 7200000, which is cut to 3600000.
    return std::chrono::milliseconds(std::min<long long>(ms, 3600LL * 1000));
}

// A cloud's answer body as it goes into a log line and a stored refusal.
std::string cutForLog(const std::string& body) {
    constexpr std::size_t kMax = 512;
    // A 600-character body becomes its first 512 characters plus "...", 515 characters in all.
    return body.size() <= kMax ? body : body.substr(0, kMax) + "...";
}

// 0 is the "never accepted" mark. The atomic load lets other threads read while the worker stores.
std::optional<std::chrono::system_clock::time_point> acceptedAt(const std::atomic<long long>& ms) {
    const long long value = ms.load();
    if (value == 0) {
        return std::nullopt;
    }
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(value));
}

// The cloud carries product codes as 64-bit integers; a code that is not one goes
// as 0, and the log says so.
void warnUncarried(const std::string& sid, const std::string& code) {
    // The numeric product_code field goes into the payload whatever this check says; only the log
    // line depends on it.
    if (!productCodeNumber(code)) {
        log().warn(
            "Recognition {}: product code \"{}\" is not an integer of up to 64 bits; the cloud gets 0;", sid,
            code);
    }
}

// The keys are the cloud's field names. The candidates keep the order they were read in. image_url
// is empty when no upload happened: sending disabled, file missing, storage gone, or the wait
// given up.
boost::json::object recognitionPayload(const RecognitionQueueEntry& entry,
                                       const std::vector<RecognitionValueEntry>& candidates) {
    boost::json::object payload;
    payload["recognition_session"] = entry.sid;
    payload["response_time_ms"] = entry.response_time_ms;
    payload["method_of_selection"] = entry.method_of_selection;
    payload["position_relevance"] = entry.position_relevance;
    warnUncarried(entry.sid, entry.product_code_text);
    payload["product_code"] = entry.product_code;
    payload["product_category"] = entry.product_category;
    payload["product_name"] = entry.product_name;
    payload["product_weight"] = entry.product_weight;
    // No candidates gives an empty top_recognition array, and the entry is still sent.
    boost::json::array top;
    for (const auto& candidate : candidates) {
        warnUncarried(entry.sid, candidate.product_code_text);
        boost::json::object item;
        item["product_code"] = candidate.product_code;
        item["product_name"] = candidate.product_name;
        item["product_category"] = candidate.product_category;
        item["product_rate"] = candidate.product_rate;
        top.push_back(std::move(item));
    }
    payload["top_recognition"] = std::move(top);
    payload["recognition_image_url"] = entry.image_url;
    return payload;
}

// created_at T and description D give the description "[T] D".
boost::json::object alertPayload(const AlertQueueEntry& alert) {
    boost::json::object payload;
    payload["error_code"] = alert.code;
    payload["description"] = "[" + alert.created_at + "] " + alert.description;
    return payload;
}

}  // namespace

// Only references are kept, so the run, the context, the token and the flag must outlive the
// sender.
MonitoringQueueSender::MonitoringQueueSender(const MonitoringRun& run, ServiceContext& context,
                                             MonitoringToken& token, const std::atomic<bool>& running)
    : run_(run), context_(context), token_(token), running_(running) {}

std::optional<std::chrono::system_clock::time_point> MonitoringQueueSender::lastRecognitionAccepted() const {
    return acceptedAt(last_recognition_accepted_ms_);
}

std::optional<std::chrono::system_clock::time_point> MonitoringQueueSender::lastAlertAccepted() const {
    return acceptedAt(last_alert_accepted_ms_);
}

// The period is clamped to at least 1 ms and doubles once per earlier attempt. With a period of
// 5000 and 3 attempts the pause is 40000. With 20 attempts the doubling stops at 5120000, which is
// then cut to 3600000.
long long MonitoringQueueSender::retryPauseMs(int attempts) const {
    constexpr long long kMaxPauseMs = 3600LL * 1000;
    long long pause = std::max<long long>(run_.request_frequency, 1);
    // The `pause < kMaxPauseMs` test stops the doubling early, so a large attempts count cannot
    // overflow.
    for (int i = 0; i < attempts && pause < kMaxPauseMs; ++i) {
        pause *= 2;
    }
    return std::min(pause, kMaxPauseMs);
}

bool MonitoringQueueSender::sendingPaused() const {
    // The steady clock is used so that a wall-clock change cannot stretch the pause. The default
    // time point is never in the future, so sending starts unpaused.
    return std::chrono::steady_clock::now() < sending_paused_until_;
}

MonitoringQueueSender::Delivery MonitoringQueueSender::answerFailedPost(
    const REST::RawResponse& response, const std::string& what, int attempts,
    const std::function<void(long long, const std::string&)>& defer) {
    const int status = response.status;
    // No next try is stored, so the entry stays due as it was and the queue stops for this pass.
    if (status == 401) {
        token_.drop();
        return Delivery::Paused;
    }
    // This applies only with a readable Retry-After on a 429 or 503. The pause field is shared, so
    // both queue loops stop until it passes. A 429 without the header reaches the final Paused
    // answer, because it is left out of the refusal test; so does a 503, since it is not below
    // 500.
    if (const auto wait = retryAfter(response); wait && (status == 429 || status == 503)) {
        // The cloud said when to come back; nothing is sent before then.
        sending_paused_until_ = std::chrono::steady_clock::now() + *wait;
        log().warn("The cloud asks to wait {} ms before sending again (status {});", wait->count(), status);
        return Delivery::Paused;
    }
    // Examples: 400, 404 and 422 defer the entry alone; 408 pauses the queue.
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
        // A refusal of this entry: it waits on its own, the ones behind it go on.
        const long long pause = retryPauseMs(attempts);
        const std::string refusal =
            fmt::format("{} {}: {}", status, response.reason, cutForLog(response.body));
        log().error("{} refused by the cloud: {}; next try in {} ms;", what, refusal, pause);
        // Deferred makes sendQueue go on to the next due entry.
        defer(nowMs() + pause, refusal);
        return Delivery::Deferred;
    }
    // This covers 5xx, 408, 429 without Retry-After, and any other non-200 status, including other
    // 2xx.
    return Delivery::Paused;  // the cloud is in trouble: the queue waits a period
}

// The function pointers hold capture-free lambdas. The member pointers let the shared routine
// store the right acceptance time and call the right preparation step.
template <typename Entry>
struct MonitoringQueueSender::Queue {
    const char* block;      // "... processing": the timing line and the failure lines
    const char* noun;       // names the payload and POST lines
    const char* entryNoun;  // how the failure lines name one entry
    const char* item;       // names the sent and deleted lines
    const char* path;       // the device's resource the entries are posted to
    // The recognitions may have spent the budget; the alerts still get one send.
    bool firstSendBeyondBudget;
    // settle writes nowMs() through this pointer when a POST is answered 200.
    std::atomic<long long> MonitoringQueueSender::*acceptedMs;
    // Returns an entry due at `nowMs`, or none when nothing is due.
    std::optional<Entry> (*next)(Poco::Data::Session& session, long long nowMs);
    // A refusal: the entry's next try and the cloud's answer are stored.
    void (*defer)(Poco::Data::Session& session, const Entry& entry, long long nextTryMs,
                  const std::string& refusal);
    void (*remove)(Poco::Data::Session& session, const Entry& entry);
    std::string (*name)(const Entry& entry);  // names the entry in a refusal line
    // Returns a Delivery to stop before posting, or none to post `payload`.
    std::optional<Delivery> (MonitoringQueueSender::*prepare)(Entry& entry, boost::json::object& payload);
};

const MonitoringQueueSender::Queue<RecognitionQueueEntry> MonitoringQueueSender::kRecognitions{
    "Recognition processing",
    "Recognition",
    "entry",
    "recognition",
    "/recognition",
    false,
    &MonitoringQueueSender::last_recognition_accepted_ms_,
    [](Poco::Data::Session& session, long long now) { return getNextRecognitionQueue(session, now); },
    [](Poco::Data::Session& session, const RecognitionQueueEntry& entry, long long nextTryMs,
       const std::string& refusal) {
        deferRecognitionQueue(session, entry.id, nextTryMs, refusal, false, nowMs());
    },
    [](Poco::Data::Session& session, const RecognitionQueueEntry& entry) {
        deleteFromRecognitionQueue(session, entry.id);
    },
    [](const RecognitionQueueEntry& entry) { return "Recognition " + entry.sid; },
    &MonitoringQueueSender::prepareRecognition,
};

// The first alert is sent even past the budget. Alerts have no session id, so refusal lines name
// them by numeric id.
const MonitoringQueueSender::Queue<AlertQueueEntry> MonitoringQueueSender::kAlerts{
    "Alert processing",
    "Alert",
    "alert",
    "alert",
    "/alert",
    true,
    &MonitoringQueueSender::last_alert_accepted_ms_,
    [](Poco::Data::Session& session, long long now) { return getNextAlertQueue(session, now); },
    [](Poco::Data::Session& session, const AlertQueueEntry& alert, long long nextTryMs,
       const std::string& refusal) { deferAlertQueue(session, alert.id, nextTryMs, refusal, nowMs()); },
    [](Poco::Data::Session& session, const AlertQueueEntry& alert) {
        deleteFromAlertQueue(session, alert.id);
    },
    [](const AlertQueueEntry& alert) { return "Alert " + std::to_string(alert.id); },
    &MonitoringQueueSender::prepareAlert,
};

bool MonitoringQueueSender::sendRecognitions(std::chrono::steady_clock::time_point budgetEnd, bool& more) {
    return sendQueue(kRecognitions, budgetEnd, more);
}

bool MonitoringQueueSender::sendAlerts(std::chrono::steady_clock::time_point budgetEnd, bool& more) {
    return sendQueue(kAlerts, budgetEnd, more);
}

template <typename Entry>
bool MonitoringQueueSender::sendQueue(const Queue<Entry>& queue,
                                      std::chrono::steady_clock::time_point budgetEnd, bool& more) {
    const BlockTimer timer(queue.block, false);
    bool first = true;
    // Both tests run before every entry: a stop request ends the loop between sends, and a
    // Retry-After received during the loop stops it.
    while (running_ && !sendingPaused()) {
        std::optional<Entry> entry;
        try {
            // The session is held only while reading and is released before the network call.
            context_.withSession([&](Poco::Data::Session& session) { entry = queue.next(session, nowMs()); });
        } catch (const std::exception& error) {
            log().error("{} failed, queue not readable: {};", queue.block, Logging::reasonOf(error));
            // `more` is left untouched; false tells the caller the database failed.
            return false;
        }
        // An empty queue returns true with `more` unchanged.
        if (!entry) {
            break;
        }
        // The budget is tested only after a due entry was found, so `more` is set only when
        // something really remains. Example: alerts started past the budget send one, and the next
        // due alert sets `more`.
        if (!(first && queue.firstSendBeyondBudget) && std::chrono::steady_clock::now() >= budgetEnd) {
            more = true;
            break;
        }
        // This is cleared even when the first send is deferred or paused.
        first = false;
        // Accepted and Deferred continue with the next entry; Paused ends this queue's pass.
        if (sendEntry(queue, *entry) == Delivery::Paused) {
            break;
        }
    }
    timer.report();
    return true;
}

template <typename Entry>
MonitoringQueueSender::Delivery MonitoringQueueSender::sendEntry(const Queue<Entry>& queue, Entry& entry) {
    boost::json::object payload;
    if (const std::optional<Delivery> early = (this->*queue.prepare)(entry, payload)) {
        return *early;
    }
    // No response means the POST threw, and the queue pauses.
    const std::optional<REST::RawResponse> response = post(queue, payload);
    if (!response) {
        return Delivery::Paused;
    }
    return settle(queue, entry, *response);
}

template <typename Entry>
std::optional<REST::RawResponse> MonitoringQueueSender::post(const Queue<Entry>& queue,
                                                             const boost::json::object& payload) {
    // Any exception from serializing or posting is caught, and none is returned. The "sended" line
    // is written for any status the client returns.
    try {
        log().info("{} payload JSON: {}", queue.noun, Logging::shortened(boost::json::serialize(payload)));
        REST::RawResponse response = run_.client->Post(run_.fullPath(queue.path), payload);
        log().info("loop(): sended {};", queue.item);
        return response;
    } catch (const std::exception& error) {
        log().error("{} POST failed: {};", queue.noun, Logging::reasonOf(error));
        return std::nullopt;
    }
}

template <typename Entry>
MonitoringQueueSender::Delivery MonitoringQueueSender::settle(const Queue<Entry>& queue, const Entry& entry,
                                                              const REST::RawResponse& response) {
    if (response.status != 200) {
        log().error("{} POST failed: {};", queue.noun, response.reason);
        // The entry's attempt count sets the length of a refusal's backoff.
        return answerFailedPost(response, queue.name(entry), entry.attempts,
                                [&](long long nextTryMs, const std::string& refusal) {
                                    // storeNextTry turns a failed store into a log line, so the
                                    // answer stays Deferred either way.
                                    storeNextTry(queue, entry, [&](Poco::Data::Session& session) {
                                        queue.defer(session, entry, nextTryMs, refusal);
                                    });
                                });
    }
    // This is stored before the removal, so it records the cloud's acceptance even if the delete
    // fails.
    this->*queue.acceptedMs = nowMs();

    try {
        context_.withSession([&](Poco::Data::Session& session) { queue.remove(session, entry); });
    } catch (const std::exception& error) {
        log().error("{} failed, sent {} {} not removed from the queue: {};", queue.block, queue.entryNoun,
                    entry.id, Logging::reasonOf(error));
        // The sent entry stays in the queue and is posted again once due; this pass stops.
        return Delivery::Paused;
    }
    log().info("loop(): deleted {} from queue with id: {};", queue.item, entry.id);
    return Delivery::Accepted;
}

template <typename Entry>
void MonitoringQueueSender::storeNextTry(const Queue<Entry>& queue, const Entry& entry,
                                         const std::function<void(Poco::Data::Session&)>& store) {
    try {
        context_.withSession(store);
    } catch (const std::exception& error) {
        log().error("{}: next try of {} {} not stored: {};", queue.block, queue.entryNoun, entry.id,
                    Logging::reasonOf(error));
    }
}

// The picture comes first so its URL is in `entry` before the payload is built; then the
// candidates are read.
std::optional<MonitoringQueueSender::Delivery> MonitoringQueueSender::prepareRecognition(
    RecognitionQueueEntry& entry, boost::json::object& payload) {
    if (const std::optional<Delivery> early = uploadPicture(entry)) {
        return early;
    }
    std::vector<RecognitionValueEntry> candidates;
    if (const std::optional<Delivery> early = readCandidates(entry, candidates)) {
        return early;
    }
    payload = recognitionPayload(entry, candidates);
    return std::nullopt;
}

std::optional<MonitoringQueueSender::Delivery> MonitoringQueueSender::uploadPicture(
    RecognitionQueueEntry& entry) {
    // A picture uploaded for an earlier attempt keeps its stored URL (the upload
    // removed the local file), so only entries without one are uploaded.
    if (!run_.image_sending_enable || !entry.image_url.empty()) {
        // Image sending is off, or the picture was already uploaded, so the entry goes on without
        // an upload.
        return std::nullopt;
    }
    // Asked before the file is looked for: a picture saved in between is then found.
    if (Utils::PicturesInFlight::shared().onItsWay(entry.sid)) {
        log().info("Recognition {} waits for its picture, still coming from the module;", entry.sid);
        // Nothing is stored, so this entry is still first when the next pass begins. The whole
        // queue waits.
        return Delivery::Paused;
    }
    // Folder "/data/img" and session "s1" give "/data/img/s1.jpg".
    const std::string localPath = (std::filesystem::path(run_.images_folder) / (entry.sid + ".jpg")).string();
    std::error_code fsError;
    // The error_code overload does not throw. An unreadable folder pauses the queue, while a file
    // that is really absent lets the entry go without a picture.
    const bool exists = std::filesystem::exists(localPath, fsError);
    if (fsError) {
        log().error("Recognition processing failed, can't check local image {}: {};", localPath,
                    fsError.message());
        return Delivery::Paused;
    }
    // The entry is sent with an empty image URL.
    if (!exists) {
        log().warn("Local image not found: {};", localPath);
        return std::nullopt;
    }
    // `s3` is a weak reference; lock() keeps the storage alive for the upload. If it is gone, the
    // entry goes without a picture.
    const auto storage = run_.s3.lock();
    if (!storage) {
        log().warn("Dependency object for send S3 destroyed;");
        return std::nullopt;
    }
    const std::string key = kObjectKeyPrefix + run_.device_id + "/Images/" + entry.sid + ".jpg";
    std::string url;
    if (storage->uploadFile(localPath, key, url, true)) {
        // The URL is set in memory first, so this attempt carries it even if storing it fails.
        entry.image_url = url;
        log().info("Uploaded image через S3ClientProvider, URL: {};", url);
        try {
            context_.withSession(
                [&](Poco::Data::Session& session) { updateImageUrl(session, url, entry.id); });
        } catch (const std::exception& error) {
            // The URL still travels with this attempt.
            log().error("Recognition processing: image URL of entry {} not stored: {};", entry.id,
                        Logging::reasonOf(error));
        }
        return std::nullopt;
    }
    log().warn("Failed to load to S3 (after {} attempts), path: {};", S3ClientProvider::kUploadAttempts,
               localPath);
    // With no failure time recorded, now is used, so the first failure has waited 0 ms.
    const long long failingSince = entry.picture_failing_ms.value_or(nowMs());
    const long long waitedMs = nowMs() - failingSince;
    // Example: failing for 120 s with a 600 s limit, 120000 < 600000, so the entry is deferred.
    if (waitedMs < std::chrono::milliseconds(run_.picture_upload_max_wait).count()) {
        // The storage is out: the recognition waits with its picture, and so do the
        // ones behind it until the next try.
        const long long pause = retryPauseMs(entry.attempts);
        log().warn("Recognition {} waits for its picture to be stored; next try in {} ms;", entry.sid, pause);
        const long long nextTryMs = nowMs() + pause;
        storeNextTry(kRecognitions, entry, [&](Poco::Data::Session& session) {
            deferRecognitionQueue(session, entry.id, nextTryMs, "", true, nowMs());
        });
        return Delivery::Paused;
    }
    // Past the limit, the recognition is posted with an empty image URL.
    log().warn("Recognition {} is sent without its picture: object storage has failed for {} s;", entry.sid,
               waitedMs / 1000);
    return std::nullopt;
}

std::optional<MonitoringQueueSender::Delivery> MonitoringQueueSender::readCandidates(
    const RecognitionQueueEntry& entry, std::vector<RecognitionValueEntry>& candidates) {
    try {
        context_.withSession(
            [&](Poco::Data::Session& session) { candidates = getRecognitionValues(session, entry.id); });
    } catch (const std::exception& error) {
        log().error("Recognition processing failed, candidates of entry {} not readable: {};", entry.id,
                    Logging::reasonOf(error));
        // The candidates vector may have been left empty or partly filled; nothing is posted this
        // pass.
        return Delivery::Paused;
    }
    return std::nullopt;
}

std::optional<MonitoringQueueSender::Delivery> MonitoringQueueSender::prepareAlert(
    AlertQueueEntry& alert, boost::json::object& payload) {
    // Alerts need no preparation, so this never stops early.
    payload = alertPayload(alert);
    return std::nullopt;
}

}  // namespace velmora::Engine::Sync
