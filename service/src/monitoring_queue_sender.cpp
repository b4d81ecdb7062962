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
#include "s3client_provider.h"

namespace velmora::Engine::Sync {
namespace {

using Logging::log;
using namespace Utils::Queries;

const std::string kObjectKeyPrefix = "VelmoraMonitoring/RecognitionModules/";

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long a 429 or 503 answer asks the client to wait: Retry-After as seconds or
// as an HTTP date; none when it is absent or unreadable. At most an hour.
std::optional<std::chrono::milliseconds> retryAfter(const REST::RawResponse& response) {
    std::string text;
    for (const auto& [name, value] : response.headers) {
        if (Poco::icompare(name, "Retry-After") == 0) {
            text = Poco::trim(value);
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    long long ms = 0;
    unsigned seconds = 0;
    if (Poco::NumberParser::tryParseUnsigned(text, seconds)) {
        ms = static_cast<long long>(seconds) * 1000;
    } else {
        Poco::DateTime date;
        int zone = 0;
        if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, text, date, zone)) {
            return std::nullopt;
        }
        const Poco::Timestamp when =
            date.timestamp() - static_cast<Poco::Timestamp::TimeDiff>(zone) * 1000000;
        ms = std::max<long long>(0, (when - Poco::Timestamp()) / 1000);
    }
    return std::chrono::milliseconds(std::min<long long>(ms, 3600LL * 1000));
}

// A cloud's answer body as it goes into a log line and a stored refusal.
std::string cutForLog(const std::string& body) {
    constexpr std::size_t kMax = 512;
    return body.size() <= kMax ? body : body.substr(0, kMax) + "...";
}

std::optional<std::chrono::system_clock::time_point> acceptedAt(const std::atomic<long long>& ms) {
    const long long value = ms.load();
    if (value == 0) {
        return std::nullopt;
    }
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(value));
}

}  // namespace

MonitoringQueueSender::MonitoringQueueSender(const MonitoringRun& run, MonitoringStore store,
                                             MonitoringToken& token, const std::atomic<bool>& running)
    : run_(run), store_(store), token_(token), running_(running) {}

std::optional<std::chrono::system_clock::time_point> MonitoringQueueSender::lastRecognitionAccepted() const {
    return acceptedAt(last_recognition_accepted_ms_);
}

std::optional<std::chrono::system_clock::time_point> MonitoringQueueSender::lastAlertAccepted() const {
    return acceptedAt(last_alert_accepted_ms_);
}

long long MonitoringQueueSender::retryPauseMs(int attempts) const {
    constexpr long long kMaxPauseMs = 3600LL * 1000;
    long long pause = std::max<long long>(run_.request_frequency, 1);
    for (int i = 0; i < attempts && pause < kMaxPauseMs; ++i) {
        pause *= 2;
    }
    return std::min(pause, kMaxPauseMs);
}

bool MonitoringQueueSender::sendingPaused() const {
    return std::chrono::steady_clock::now() < sending_paused_until_;
}

MonitoringQueueSender::Delivery MonitoringQueueSender::answerFailedPost(
    const REST::RawResponse& response, const std::string& what, int attempts,
    const std::function<void(long long, const std::string&)>& defer) {
    const int status = response.status;
    if (status == 401) {
        token_.drop();
        return Delivery::Paused;
    }
    if (const auto wait = retryAfter(response); wait && (status == 429 || status == 503)) {
        // The cloud said when to come back; nothing is sent before then.
        sending_paused_until_ = std::chrono::steady_clock::now() + *wait;
        log().warn("The cloud asks to wait {} ms before sending again (status {});", wait->count(), status);
        return Delivery::Paused;
    }
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
        // A refusal of this entry: it waits on its own, the ones behind it go on.
        const long long pause = retryPauseMs(attempts);
        const std::string refusal =
            fmt::format("{} {}: {}", status, response.reason, cutForLog(response.body));
        log().error("{} refused by the cloud: {}; next try in {} ms;", what, refusal, pause);
        defer(nowMs() + pause, refusal);
        return Delivery::Deferred;
    }
    return Delivery::Paused;  // the cloud is in trouble: the queue waits a period
}

bool MonitoringQueueSender::sendRecognitions(std::chrono::steady_clock::time_point budgetEnd, bool& more) {
    const BlockTimer timer("Recognition processing", false);
    while (running_ && !sendingPaused()) {
        std::optional<RecognitionQueueEntry> entry;
        try {
            std::lock_guard<std::mutex> configLock(store_.lock);
            entry = getNextRecognitionQueue(store_.session, nowMs());
        } catch (const std::exception& error) {
            log().error("Recognition processing failed, queue not readable: {};", Logging::reasonOf(error));
            return false;
        }
        if (!entry) {
            break;
        }
        if (std::chrono::steady_clock::now() >= budgetEnd) {
            more = true;
            break;
        }
        const Delivery delivery = sendRecognition(*entry);
        if (delivery == Delivery::Paused) {
            break;
        }
    }
    timer.report();
    return true;
}

MonitoringQueueSender::Delivery MonitoringQueueSender::sendRecognition(RecognitionQueueEntry& entry) {
    const auto defer = [&](long long nextTryMs, const std::string& refusal, bool pictureFailed) {
        try {
            std::lock_guard<std::mutex> configLock(store_.lock);
            deferRecognitionQueue(store_.session, entry.id, nextTryMs, refusal, pictureFailed, nowMs());
        } catch (const std::exception& error) {
            log().error("Recognition processing: next try of entry {} not stored: {};", entry.id,
                        Logging::reasonOf(error));
        }
    };

    // A picture uploaded for an earlier attempt keeps its stored URL (the upload
    // removed the local file), so only entries without one are uploaded.
    if (run_.image_sending_enable && entry.image_url.empty()) {
        const std::string localPath =
            (std::filesystem::path(run_.images_folder) / (entry.sid + ".jpg")).string();
        std::error_code fsError;
        const bool exists = std::filesystem::exists(localPath, fsError);
        if (fsError) {
            log().error("Recognition processing failed, can't check local image {}: {};", localPath,
                        fsError.message());
            return Delivery::Paused;
        }
        if (!exists) {
            log().warn("Local image not found: {};", localPath);
        } else if (auto storage = run_.s3.lock(); !storage) {
            log().warn("Dependency object for send S3 destroyed;");
        } else {
            const std::string key = kObjectKeyPrefix + run_.device_id + "/Images/" + entry.sid + ".jpg";
            std::string url;
            if (storage->uploadFile(localPath, key, url, true)) {
                entry.image_url = url;
                log().info("Uploaded image через S3ClientProvider, URL: {};", url);
                try {
                    std::lock_guard<std::mutex> configLock(store_.lock);
                    updateImageUrl(store_.session, url, entry.id);
                } catch (const std::exception& error) {
                    // The URL still travels with this attempt.
                    log().error("Recognition processing: image URL of entry {} not stored: {};", entry.id,
                                Logging::reasonOf(error));
                }
            } else {
                log().warn("Failed to load to S3 (after {} attempts), path: {};",
                           S3ClientProvider::kUploadAttempts, localPath);
                const long long failingSince = entry.picture_failing_ms.value_or(nowMs());
                const long long waitedMs = nowMs() - failingSince;
                if (waitedMs < std::chrono::milliseconds(run_.picture_upload_max_wait).count()) {
                    // The storage is out: the recognition waits with its picture, and so
                    // do the ones behind it until the next try.
                    const long long pause = retryPauseMs(entry.attempts);
                    log().warn("Recognition {} waits for its picture to be stored; next try in {} ms;",
                               entry.sid, pause);
                    defer(nowMs() + pause, "", true);
                    return Delivery::Paused;
                }
                log().warn("Recognition {} is sent without its picture: object storage has failed for {} s;",
                           entry.sid, waitedMs / 1000);
            }
        }
    }

    std::vector<RecognitionValueEntry> candidates;
    try {
        std::lock_guard<std::mutex> configLock(store_.lock);
        candidates = getRecognitionValues(store_.session, entry.id);
    } catch (const std::exception& error) {
        log().error("Recognition processing failed, candidates of entry {} not readable: {};", entry.id,
                    Logging::reasonOf(error));
        return Delivery::Paused;
    }

    REST::RawResponse response;
    try {
        const auto warnUncarried = [&](const std::string& code) {
            if (!productCodeNumber(code)) {
                log().warn(
                    "Recognition {}: product code \"{}\" is not an integer of up to 64 bits; the cloud gets "
                    "0;",
                    entry.sid, code);
            }
        };
        boost::json::object payload;
        payload["recognition_session"] = entry.sid;
        payload["response_time_ms"] = entry.response_time_ms;
        payload["method_of_selection"] = entry.method_of_selection;
        payload["position_relevance"] = entry.position_relevance;
        warnUncarried(entry.product_code_text);
        payload["product_code"] = entry.product_code;
        payload["product_category"] = entry.product_category;
        payload["product_name"] = entry.product_name;
        payload["product_weight"] = entry.product_weight;
        boost::json::array top;
        for (const auto& candidate : candidates) {
            warnUncarried(candidate.product_code_text);
            boost::json::object item;
            item["product_code"] = candidate.product_code;
            item["product_name"] = candidate.product_name;
            item["product_category"] = candidate.product_category;
            item["product_rate"] = candidate.product_rate;
            top.push_back(std::move(item));
        }
        payload["top_recognition"] = std::move(top);
        payload["recognition_image_url"] = entry.image_url;
        log().info("Recognition payload JSON: {}", Logging::shortened(boost::json::serialize(payload)));

        response = run_.client->Post(run_.fullPath("/recognition"), payload);
        log().info("loop(): sended recognition;");
    } catch (const std::exception& error) {
        log().error("Recognition POST failed: {};", Logging::reasonOf(error));
        return Delivery::Paused;
    }
    if (response.status != 200) {
        log().error("Recognition POST failed: {};", response.reason);
        return answerFailedPost(
            response, "Recognition " + entry.sid, entry.attempts,
            [&](long long nextTryMs, const std::string& refusal) { defer(nextTryMs, refusal, false); });
    }
    last_recognition_accepted_ms_ = nowMs();

    try {
        std::lock_guard<std::mutex> configLock(store_.lock);
        deleteFromRecognitionQueue(store_.session, entry.id);
    } catch (const std::exception& error) {
        log().error("Recognition processing failed, sent entry {} not removed from the queue: {};", entry.id,
                    Logging::reasonOf(error));
        return Delivery::Paused;
    }
    log().info("loop(): deleted recognition from queue with id: {};", entry.id);
    return Delivery::Accepted;
}

bool MonitoringQueueSender::sendAlerts(std::chrono::steady_clock::time_point budgetEnd, bool& more) {
    const BlockTimer timer("Alert processing", false);
    bool first = true;
    while (running_ && !sendingPaused()) {
        std::optional<AlertQueueEntry> alert;
        try {
            std::lock_guard<std::mutex> configLock(store_.lock);
            alert = getNextAlertQueue(store_.session, nowMs());
        } catch (const std::exception& error) {
            log().error("Alert processing failed, queue not readable: {};", Logging::reasonOf(error));
            return false;
        }
        if (!alert) {
            break;
        }
        // The recognitions may have spent the budget; the alerts still get one send.
        if (!first && std::chrono::steady_clock::now() >= budgetEnd) {
            more = true;
            break;
        }
        first = false;
        if (sendAlert(*alert) == Delivery::Paused) {
            break;
        }
    }
    timer.report();
    return true;
}

MonitoringQueueSender::Delivery MonitoringQueueSender::sendAlert(const AlertQueueEntry& alert) {
    REST::RawResponse response;
    try {
        boost::json::object payload;
        payload["error_code"] = alert.code;
        payload["description"] = "[" + alert.created_at + "] " + alert.description;
        log().info("Alert payload JSON: {}", Logging::shortened(boost::json::serialize(payload)));
        response = run_.client->Post(run_.fullPath("/alert"), payload);
        log().info("loop(): sended alert;");
    } catch (const std::exception& error) {
        log().error("Alert POST failed: {};", Logging::reasonOf(error));
        return Delivery::Paused;
    }
    if (response.status != 200) {
        log().error("Alert POST failed: {};", response.reason);
        return answerFailedPost(response, "Alert " + std::to_string(alert.id), alert.attempts,
                                [&](long long nextTryMs, const std::string& refusal) {
                                    try {
                                        std::lock_guard<std::mutex> configLock(store_.lock);
                                        deferAlertQueue(store_.session, alert.id, nextTryMs, refusal,
                                                        nowMs());
                                    } catch (const std::exception& error) {
                                        log().error("Alert processing: next try of alert {} not stored: {};",
                                                    alert.id, Logging::reasonOf(error));
                                    }
                                });
    }
    last_alert_accepted_ms_ = nowMs();

    try {
        std::lock_guard<std::mutex> configLock(store_.lock);
        deleteFromAlertQueue(store_.session, alert.id);
    } catch (const std::exception& error) {
        log().error("Alert processing failed, sent alert {} not removed from the queue: {};", alert.id,
                    Logging::reasonOf(error));
        return Delivery::Paused;
    }
    log().info("loop(): deleted alert from queue with id: {};", alert.id);
    return Delivery::Accepted;
}

}  // namespace velmora::Engine::Sync
