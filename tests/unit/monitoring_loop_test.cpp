// The monitoring worker's iterations against a recording stand-in for the service,
// a migrated database with queued rows, s3rver for the pictures and the module
// simulator behind a real driver for the device data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include "captured_log.h"
#include "device_data_provider.h"
#include "driver.h"
#include "module_sim_peer.h"
#include "monitoring.h"
#include "monitoring_bench.h"
#include "pictures_in_flight.h"
#include "queries.h"
#include "s3client_provider.h"
#include "s3rver_fixture.h"
#include "stalling_peer.h"
#include "storage_fixture.h"
#include "test_support.h"

namespace orvix::test {
namespace {

using namespace velmora::Utils::Queries;
using velmora::Engine::Driver::OrvixDriver;
using velmora::Engine::Sync::DeviceDataProvider;
using velmora::Engine::Sync::S3ClientProvider;
using Clock = std::chrono::steady_clock;

// Upper bound for every polled wait in this file. waitUntil returns as soon as its condition
// holds, so the bound only matters when a test fails.
const auto kWait = std::chrono::seconds(15);

// The size test comes first because text.size() - tail.size() is unsigned and would wrap for a
// shorter text.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What the stand-in service answers; every part can be changed while the worker runs.
class ServiceScript {
public:
    // Status for recognitions once failFirstRecognitions has run out and neither refusal nor
    // throttling applies.
    std::atomic<int> recognitionStatus{200};
    std::atomic<int> failFirstRecognitions{0};  // answered 500 before recognitionStatus applies
    std::atomic<int> alertStatus{200};
    // Recognitions of this sid are answered with this status (0: not refused).
    std::string refusedSid;
    std::atomic<int> refusedStatus{0};
    // The next `throttled` recognitions and alerts are answered 429 with this Retry-After.
    std::atomic<int> throttled{0};
    std::string retryAfter;

    // Lookup and task replies sit behind mutex_, because tests replace them while the server
    // thread is answering the worker.
    void setDeviceList(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        lookup_ = jsonReply(status, body);
    }
    void setTask(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = jsonReply(status, body);
    }

    // The checks run in a fixed order: token, device lookup, throttling, then the per-path rules.
    // So a throttled request gets 429 even when its session is refused, and a refused session
    // never uses up failFirstRecognitions.
    CannedReply answer(const RecordedRequest& request) {
        if (isTokenRequest(request)) {
            return jsonReply(200, standardTokenAnswer("T1", 600));
        }
        // Matched by prefix, because the query string varies with the serial number and model.
        if (request.uri.rfind("/api/v1/devices?", 0) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            return lookup_;
        }
        if ((endsWith(request.uri, "/recognition") || endsWith(request.uri, "/alert")) && throttled > 0) {
            --throttled;
            CannedReply reply = jsonReply(429);
            reply.headers.emplace_back("Retry-After", retryAfter);
            return reply;
        }
        if (endsWith(request.uri, "/recognition")) {
            if (refusedStatus != 0 &&
                boost::json::parse(request.body).at("recognition_session").as_string() == refusedSid) {
                return jsonReply(refusedStatus, R"({"error":"unknown product"})");
            }
            if (failFirstRecognitions > 0) {
                --failFirstRecognitions;
                return jsonReply(500);
            }
            return jsonReply(recognitionStatus);
        }
        if (endsWith(request.uri, "/alert")) {
            return jsonReply(alertStatus);
        }
        if (endsWith(request.uri, "/task")) {
            std::lock_guard<std::mutex> lock(mutex_);
            return task_;
        }
        // Attributes, task answers and anything else are accepted with 200.
        return jsonReply(200);
    }

private:
    std::mutex mutex_;
    // One device with id 42, so autosearch succeeds unless a test installs another list.
    CannedReply lookup_ = jsonReply(200, R"({"data":[{"id":42}]})");
    // An empty 204, which the worker logs as no task available.
    CannedReply task_ = jsonReply(204, "");
};

class MonitoringLoop : public ::testing::Test {
protected:
    // The responder reaches script_ through this. script_ is declared before service_, so it
    // exists by the time the server answers.
    MonitoringLoop() : service_([this](const RecordedRequest& r) { return script_.answer(r); }) {}

    // Stopping here, even after a failed assertion, joins the worker before the members it talks
    // to are destroyed.
    void TearDown() override { bench_.driver().stop(); }

    // Writes under the bench lock, which the worker's database access also takes. Candidate n gets
    // code 100+n and rate 1/(n+1): with two candidates, 101 at 0.5 and 102 at about 0.333. Returns
    // the queue row id.
    int queueRecognition(const std::string& sid, int candidates) {
        std::lock_guard<std::mutex> lock(bench_.lock());
        auto& session = bench_.database().session();
        const int id =
            addRecognitionQueue(session, sid, "manual", "top2", "101", "Fruit", "Apple", 0.25, 340);
        for (int top = 1; top <= candidates; ++top) {
            addRecognitionValue(session, std::to_string(100 + top), "Fruit", "Item " + std::to_string(top),
                                1.0 / (top + 1), id, top);
        }
        return id;
    }
    int queueAlert(int code, const std::string& description) {
        std::lock_guard<std::mutex> lock(bench_.lock());
        return addAlertQueue(bench_.database().session(), code, description);
    }
    int queued(const std::string& table) {
        std::lock_guard<std::mutex> lock(bench_.lock());
        return countRows(bench_.database().session(), table);
    }
    // Must come before start(), which hands setup_ over. The driver talks to the module simulator
    // and shares the bench's lock and database.
    void withModule() {
        sim_ = std::make_unique<ModuleSimPeer>(simDir_.path());
        driver_ =
            std::make_shared<OrvixDriver>("127.0.0.1", sim_->port(), bench_.lock(), bench_.database().db());
        deviceData_ = std::make_shared<DeviceDataProvider>(driver_);
        setup_.deviceData = deviceData_;
    }
    // Turns picture sending on against an S3 endpoint, so the tests can check both uploads and
    // stored bytes.
    void withStorage() {
        s3_ = std::make_unique<S3rverPeer>();
        storage_ = std::make_shared<S3ClientProvider>(s3_->endpoint(), s3_->bucket(), S3rverPeer::kAccessKey,
                                                      S3rverPeer::kSecretKey);
        setup_.storage = storage_;
        setup_.imageSending = true;
    }
    void start() { bench_.start(service_, setup_); }

    // Matches on the end of the URI only. So "/task" also catches the GET task fetches, but never
    // the answers under "/tasks/".
    std::vector<RecordedRequest> posted(const std::string& tail) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : service_.requests()) {
            if (endsWith(request.uri, tail)) {
                found.push_back(request);
            }
        }
        return found;
    }
    bool waitForPosts(const std::string& tail, size_t count) {
        return waitUntil([&] { return posted(tail).size() >= count; }, kWait);
    }
    // Each iteration logs one info "loop() started;" line, so this counts iterations begun.
    bool waitForIterations(size_t count) {
        return waitUntil([&] { return log_.count("info", "loop() started;") >= count; }, kWait);
    }
    // Positions of the log lines equal to `text` (or, with `prefix`, starting with it).
    std::vector<size_t> linePositions(const std::string& text, bool prefix = false) const {
        std::vector<size_t> positions;
        const auto lines = log_.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            // rfind from position 0 is a starts-with test.
            if (prefix ? lines[i].text.rfind(text, 0) == 0 : lines[i].text == text) {
                positions.push_back(i);
            }
        }
        return positions;
    }

    // log_ is declared first and so is destroyed last, after bench_ and every peer that may still
    // log.
    CapturedLog log_;
    ServiceScript script_;
    RecordingServer service_;
    TempDir images_;
    TempDir simDir_;
    std::unique_ptr<ModuleSimPeer> sim_;
    std::unique_ptr<S3rverPeer> s3_;
    std::shared_ptr<OrvixDriver> driver_;
    std::shared_ptr<DeviceDataProvider> deviceData_;
    std::shared_ptr<S3ClientProvider> storage_;
    MonitoringBench bench_;
    // Built after images_, whose folder it records. A 150 ms period keeps iterations frequent, and
    // device id D1 puts every call under /api/v1/devices/D1 with no autosearch.
    MonitoringSetup setup_ = [this] {
        MonitoringSetup setup;
        setup.periodMs = 150;
        setup.deviceId = "D1";
        setup.imagesFolder = images_.path();
        return setup;
    }();
};

// A result feedback commits the sale before it asks the module for the picture;
// a worker that comes in between waits for the picture instead of sending the
// sale without it for good.
TEST_F(MonitoringLoop, ASaleWaitsForThePictureStillComingFromTheModule) {
    using velmora::Utils::PicturesInFlight;
    withStorage();
    withModule();
    queueRecognition("s-1", 1);
    {
        // While fetching lives, s-1 counts as a picture in flight. The worker holds the sale back
        // for at least three iterations instead of posting it with no URL.
        PicturesInFlight::Fetch fetching(PicturesInFlight::shared(), "s-1");
        start();
        ASSERT_TRUE(waitForIterations(3));
        EXPECT_TRUE(posted("/recognition").empty());
        EXPECT_GE(log_.count("info", "Recognition s-1 waits for its picture, still coming from the module;"),
                  2u);
        // Written before fetching ends, so the picture is already on disk when the mark is lifted.
        writeFile(images_.file("s-1.jpg"), "\xFF\xD8 late picture \xFF\xD9");
    }
    ASSERT_TRUE(waitForPosts("/recognition", 1));
    bench_.driver().stop();

    const std::string key = "VelmoraMonitoring/RecognitionModules/D1/Images/s-1.jpg";
    const auto sent = boost::json::parse(posted("/recognition")[0].body).as_object();
    // The URL of the uploaded object, so the late picture was stored, not dropped.
    EXPECT_EQ(sent.at("recognition_image_url").as_string(), storage_->getObjectUrl(key));
    EXPECT_EQ(log_.countContaining("Local image not found"), 0u);
}

TEST_F(MonitoringLoop, SendsTheQueueBackToBackWithItsPictures) {
    withStorage();
    withModule();
    const std::string picture = "\xFF\xD8 picture bytes \xFF\xD9";
    writeFile(images_.file("s-1.jpg"), picture);
    queueRecognition("s-1", 2);
    queueRecognition("s-2", 1);  // its picture was never saved
    start();
    ASSERT_TRUE(waitForPosts("/recognition", 2));
    ASSERT_TRUE(waitUntil([&] { return queued("recognition_queue") == 0; }, kWait));
    bench_.driver().stop();

    const auto sent = posted("/recognition");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].uri, "/api/v1/devices/D1/recognition");
    EXPECT_EQ(sent[0].headers.at("Authorization"), "Bearer T1");
    const auto first = boost::json::parse(sent[0].body).as_object();
    std::vector<std::string> keys;
    for (const auto& member : first) {
        keys.emplace_back(member.key());
    }
    // The member order of the posted JSON is compared as well, not just the set of members.
    EXPECT_EQ(keys, (std::vector<std::string>{"recognition_session", "response_time_ms",
                                              "method_of_selection", "position_relevance", "product_code",
                                              "product_category", "product_name", "product_weight",
                                              "top_recognition", "recognition_image_url"}));
    EXPECT_EQ(first.at("recognition_session").as_string(), "s-1");
    EXPECT_EQ(first.at("response_time_ms").as_int64(), 340);
    EXPECT_EQ(first.at("method_of_selection").as_string(), "manual");
    EXPECT_EQ(first.at("position_relevance").as_string(), "top2");
    EXPECT_EQ(first.at("product_code").as_int64(), 101);
    EXPECT_EQ(first.at("product_category").as_string(), "Fruit");
    EXPECT_EQ(first.at("product_name").as_string(), "Apple");
    EXPECT_DOUBLE_EQ(first.at("product_weight").to_number<double>(), 0.25);
    const auto& top = first.at("top_recognition").as_array();
    ASSERT_EQ(top.size(), 2u);
    for (size_t i = 0; i < top.size(); ++i) {
        const auto& candidate = top[i].as_object();
        std::vector<std::string> candidateKeys;
        for (const auto& member : candidate) {
            candidateKeys.emplace_back(member.key());
        }
        EXPECT_EQ(candidateKeys, (std::vector<std::string>{"product_code", "product_name", "product_category",
                                                           "product_rate"}));
        EXPECT_EQ(candidate.at("product_code").as_int64(), static_cast<int64_t>(101 + i));
        // Candidate i was queued at position i+1, so its rate is 1/(i+2): 0.5, then about 0.333.
        EXPECT_DOUBLE_EQ(candidate.at("product_rate").to_number<double>(), 1.0 / (i + 2));
    }

    const std::string key = "VelmoraMonitoring/RecognitionModules/D1/Images/s-1.jpg";
    EXPECT_EQ(first.at("recognition_image_url").as_string(), storage_->getObjectUrl(key));
    const auto stored = storage_->downloadFile(key);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), picture);
    // A successful upload deletes the local copy.
    EXPECT_FALSE(std::filesystem::exists(images_.file("s-1.jpg")));
    EXPECT_EQ(log_.count("info",
                         "Uploaded image через S3ClientProvider, URL: " + storage_->getObjectUrl(key) + ";"),
              1u);
    EXPECT_EQ(log_.count("info", "Recognition payload JSON: " + sent[0].body), 1u);

    const auto second = boost::json::parse(sent[1].body).as_object();
    EXPECT_EQ(second.at("recognition_session").as_string(), "s-2");
    // A missing picture does not hold the sale back: it goes with an empty URL and one warning.
    EXPECT_EQ(second.at("recognition_image_url").as_string(), "");
    EXPECT_EQ(log_.count("warning", "Local image not found: " + images_.file("s-2.jpg") + ";"), 1u);

    // Both went in the first iteration, one after the other.
    const auto sends = linePositions("loop(): sended recognition;");
    const auto starts = linePositions("loop() started;");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(
        std::none_of(starts.begin(), starts.end(), [&](size_t s) { return s > sends[0] && s < sends[1]; }));
    EXPECT_EQ(log_.count("info", "loop(): deleted recognition from queue with id: 1;"), 1u);
}

TEST_F(MonitoringLoop, RefusedRecognitionStaysQueuedAndIsResentWithItsStoredPicture) {
    withStorage();
    setup_.gettingTasks = true;
    // Only the first recognition POST gets 500; the second try is accepted.
    script_.failFirstRecognitions = 1;
    writeFile(images_.file("s-1.jpg"), "jpeg");
    queueRecognition("s-1", 1);
    queueAlert(-6103, "Camera lost");
    start();
    ASSERT_TRUE(waitForPosts("/recognition", 2));
    ASSERT_TRUE(waitForPosts("/alert", 1));
    bench_.driver().stop();

    EXPECT_EQ(log_.count("error", "Recognition POST failed: Internal Server Error;"), 1u);
    // The 500 paused the recognitions alone: the alert and the task went in the same
    // iteration, and the recognition was tried again in the next.
    const auto all = service_.requests();
    std::vector<std::string> uris;
    for (const auto& request : all) {
        if (!isTokenRequest(request)) {
            uris.push_back(request.uri);
        }
    }
    // Token requests are left out, so only the order of the per-device calls is compared.
    ASSERT_GE(uris.size(), 4u);
    EXPECT_EQ(uris[0], "/api/v1/devices/D1/recognition");
    EXPECT_EQ(uris[1], "/api/v1/devices/D1/alert");
    EXPECT_EQ(uris[2], "/api/v1/devices/D1/task");
    EXPECT_EQ(uris[3], "/api/v1/devices/D1/recognition");

    // The upload removed the local file; the second try carries the stored URL.
    const auto sent = posted("/recognition");
    const std::string url = storage_->getObjectUrl("VelmoraMonitoring/RecognitionModules/D1/Images/s-1.jpg");
    EXPECT_EQ(boost::json::parse(sent[0].body).at("recognition_image_url").as_string(), url);
    EXPECT_EQ(boost::json::parse(sent[1].body).at("recognition_image_url").as_string(), url);
    EXPECT_EQ(log_.countContaining("Uploaded image через S3ClientProvider"), 1u);
    EXPECT_EQ(log_.countContaining("Local image not found"), 0u);
    EXPECT_EQ(queued("recognition_queue"), 0);
}

TEST_F(MonitoringLoop, AlertIsSentWithItsTimeAndRemoved) {
    const int id = queueAlert(-6103, "Camera lost");
    std::string createdAt;
    {
        std::lock_guard<std::mutex> lock(bench_.lock());
        // Read before start(), because the posted description embeds it and the row is deleted
        // once sent.
        createdAt = queryText(bench_.database().session(), "SELECT created_at FROM alert_queue");
    }
    start();
    ASSERT_TRUE(waitForPosts("/alert", 1));
    ASSERT_TRUE(waitUntil([&] { return queued("alert_queue") == 0; }, kWait));
    bench_.driver().stop();

    const auto sent = posted("/alert");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uri, "/api/v1/devices/D1/alert");
    boost::json::object expected;
    expected["error_code"] = -6103;
    // The description is the stored created_at in brackets, a space, then the queued text. The
    // serialized bodies must match byte for byte, key order included.
    expected["description"] = "[" + createdAt + "] Camera lost";
    EXPECT_EQ(sent[0].body, boost::json::serialize(expected));
    EXPECT_EQ(log_.count("info", "Alert payload JSON: " + sent[0].body), 1u);
    EXPECT_EQ(log_.count("info", "loop(): deleted alert from queue with id: " + std::to_string(id) + ";"),
              1u);
}

TEST_F(MonitoringLoop, RefusedAlertStaysQueuedAndTheTaskStillGetsItsTurn) {
    setup_.gettingTasks = true;
    // 503 on every alert, so the alert is tried in each iteration and never leaves the queue.
    script_.alertStatus = 503;
    queueAlert(-6103, "Camera lost");
    start();
    ASSERT_TRUE(waitForPosts("/alert", 2));
    bench_.driver().stop();
    EXPECT_GE(log_.count("error", "Alert POST failed: Service Unavailable;"), 2u);
    EXPECT_GE(posted("/task").size(), 1u);
    EXPECT_EQ(queued("alert_queue"), 1);
}

TEST_F(MonitoringLoop, RemembersWhenTheServiceLastAcceptedAPost) {
    // The recognition is accepted, the alert refused every time.
    script_.alertStatus = 503;
    queueRecognition("s-1", 1);
    queueAlert(-6103, "Camera lost");
    // Both stay empty until the service first accepts a POST of that kind.
    EXPECT_FALSE(bench_.driver().lastRecognitionAccepted());
    EXPECT_FALSE(bench_.driver().lastAlertAccepted());
    const auto before = std::chrono::system_clock::now();
    start();
    ASSERT_TRUE(waitForPosts("/alert", 1));
    bench_.driver().stop();
    const auto after = std::chrono::system_clock::now();

    const auto accepted = bench_.driver().lastRecognitionAccepted();
    ASSERT_TRUE(accepted);
    // The accepted time may lie at most one millisecond before the moment taken ahead of start().
    EXPECT_GE(*accepted + std::chrono::milliseconds(1), before);
    EXPECT_LE(*accepted, after);
    // A refused alert never sets its own time.
    EXPECT_FALSE(bench_.driver().lastAlertAccepted());
}

TEST_F(MonitoringLoop, AutosearchStoresTheIdAndPostsAttributesInTheSameIteration) {
    withModule();
    // An empty device id makes the worker look up its id by the module's serial number.
    setup_.deviceId = "";
    start();
    ASSERT_TRUE(waitForPosts("/attributes", 1));
    ASSERT_TRUE(waitForIterations(3));
    bench_.driver().stop();

    const std::string serial = driver_->get_device_info().second.sn;
    std::vector<RecordedRequest> lookups;
    for (const auto& request : service_.requests()) {
        if (request.uri.rfind("/api/v1/devices?", 0) == 0) {
            lookups.push_back(request);
        }
    }
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].method, "GET");
    // Serial number, model and type go in the query, with the spaces in the model percent-encoded.
    EXPECT_EQ(lookups[0].uri, "/api/v1/devices?serial_number=" + serial +
                                  "&model=Velmora%20Orvix%20Module&type=recognition_module");

    const auto attributes = posted("/attributes");
    ASSERT_EQ(attributes.size(), 1u);  // complete and accepted: not sent again
    EXPECT_EQ(attributes[0].uri, "/api/v1/devices/42/attributes");
    EXPECT_EQ(boost::json::parse(attributes[0].body).as_array().size(), 28u);
    const auto blocks = linePositions("Attributes sending block took ", true);
    const auto starts = linePositions("loop() started;");
    ASSERT_FALSE(blocks.empty());
    ASSERT_GE(starts.size(), 2u);
    // The attributes left before the second iteration began, so finding the id and posting them
    // share one pass.
    EXPECT_LT(blocks[0], starts[1]);

    std::lock_guard<std::mutex> lock(bench_.lock());
    // The found id is kept in the in-memory configuration and in the configurations table, both as
    // a string.
    const auto& stored = bench_.config().at("velmora_monitoring_device_id");
    EXPECT_TRUE(stored.isString());
    EXPECT_EQ(stored.toString(), "42");
    auto& session = bench_.database().session();
    EXPECT_EQ(
        queryText(session, "SELECT value FROM configurations WHERE key = 'velmora_monitoring_device_id'"),
        "42");
    EXPECT_EQ(
        queryText(session, "SELECT type FROM configurations WHERE key = 'velmora_monitoring_device_id'"),
        "string");
}

// A lookup that does not name exactly one device: the search goes on every period,
// logged once, and nothing is sent to a per-device path without an id.
struct LookupCase {
    const char* name;
    int status;
    std::string body;
    bool unreadable;  // logged as an unreadable device list
};

class MonitoringLookup : public MonitoringLoop, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(MonitoringLookup, IsRepeatedEveryPeriodAndNothingGoesWithoutAnId) {
    const LookupCase& c = GetParam();
    withModule();
    setup_.deviceId = "";
    setup_.gettingTasks = true;
    script_.setDeviceList(c.status, c.body);
    queueRecognition("s-1", 1);
    queueAlert(-6103, "Camera lost");
    start();
    ASSERT_TRUE(waitForIterations(4));
    bench_.driver().stop();

    size_t lookups = 0;
    for (const auto& request : service_.requests()) {
        if (request.uri.rfind("/api/v1/devices?", 0) == 0) {
            ++lookups;
        } else {
            // Any request other than a lookup or a token request would be a per-device call made
            // without an id.
            EXPECT_TRUE(isTokenRequest(request)) << "sent without a device id: " << request.uri;
        }
    }
    // Four iterations yield at least three lookups, one per period.
    EXPECT_GE(lookups, 3u);
    // The warning comes once, not once per failed lookup.
    EXPECT_EQ(log_.countContaining("searching again every period"), 1u);
    EXPECT_EQ(log_.countContaining("Autosearch device_id failed, unreadable device list: "),
              c.unreadable ? 1u : 0u);
    // The queues wait for the id.
    EXPECT_EQ(queued("recognition_queue"), 1);
    EXPECT_EQ(queued("alert_queue"), 1);
}

TEST_F(MonitoringLoop, ADeviceRegisteredLaterGetsTheQueuesGoing) {
    withModule();
    setup_.deviceId = "";
    // Two devices for one serial number keep the queues waiting until the list names exactly one.
    script_.setDeviceList(200, R"({"data":[{"id":1},{"id":2}]})");
    queueRecognition("s-1", 1);
    start();
    ASSERT_TRUE(waitForIterations(3));
    EXPECT_TRUE(posted("/recognition").empty());
    // Replaced while the worker runs, which setDeviceList guards with the script's mutex.
    script_.setDeviceList(200, R"({"data":[{"id":42}]})");
    ASSERT_TRUE(waitForPosts("/recognition", 1));
    bench_.driver().stop();
    EXPECT_EQ(posted("/recognition").front().uri, "/api/v1/devices/42/recognition");
    // The warning names the count and the serial, and it is logged once despite several failed
    // lookups.
    EXPECT_EQ(
        log_.count("warning", "Autosearch device_id: 2 devices registered for serial number " +
                                  driver_->get_device_info().second.sn + "; searching again every period;"),
        1u);
    EXPECT_EQ(log_.count("info", "Autosearch device_id found device_id=42;"), 1u);
}

// Refused has a readable body yet is not logged as unreadable, because its 500 status is what
// fails. The last four are 200 answers from which no single id can be read: not JSON, data not an
// array, an element that is not an object, and an element without id.
INSTANTIATE_TEST_SUITE_P(
    Answers, MonitoringLookup,
    ::testing::Values(LookupCase{"TwoDevices", 200, R"({"data":[{"id":1},{"id":2}]})", false},
                      LookupCase{"NoDevice", 200, R"({"data":[]})", false},
                      LookupCase{"Refused", 500, R"({"data":[{"id":1}]})", false},
                      LookupCase{"NotJson", 200, "<html>", true},
                      LookupCase{"NoDataArray", 200, R"({"data":{"id":1}})", true},
                      LookupCase{"ElementNotAnObject", 200, R"({"data":[42]})", true},
                      LookupCase{"ElementWithoutId", 200, R"({"data":[{"name":"till"}]})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// In these cases, "task/" loses its end slash. In "//x//" each end loses one slash, leaving "/x/",
// which is joined as "D7//x/". An empty segment is dropped, and "/" loses its only slash, becomes
// empty and is dropped too, so only "a" is joined.
TEST(MonitoringPaths, SegmentsLoseOneSlashAtEachEndAndEmptyOnesAreDropped) {
    RecordingServer service;
    MonitoringBench bench;
    MonitoringSetup setup;
    setup.deviceId = "D7";
    bench.configureStopped(service, setup, {});
    auto& d = bench.driver();
    EXPECT_EQ(d.fullPath(), "/api/v1/devices/D7");
    EXPECT_EQ(d.fullPath("/attributes"), "/api/v1/devices/D7/attributes");
    EXPECT_EQ(d.fullPath("task/"), "/api/v1/devices/D7/task");
    EXPECT_EQ(d.fullPath("/tasks", std::string("9"), "confirm"), "/api/v1/devices/D7/tasks/9/confirm");
    EXPECT_EQ(d.fullPath("//x//"), "/api/v1/devices/D7//x/");
    EXPECT_EQ(d.fullPath("", "/", "a"), "/api/v1/devices/D7/a");
}

// Without withModule() there is no device data provider. The worker logs the expiry, skips the
// attributes and still sends the queue.
TEST_F(MonitoringLoop, WithoutDeviceDataTheQueuesStillGo) {
    queueRecognition("s-1", 1);
    start();
    ASSERT_TRUE(waitForPosts("/recognition", 1));
    bench_.driver().stop();
    const auto expired =
        linePositions("device_data_provider_ expired, reinit required to continue event loop...");
    const auto sends = linePositions("loop(): sended recognition;");
    const auto starts = linePositions("loop() started;");
    ASSERT_FALSE(expired.empty());
    ASSERT_EQ(sends.size(), 1u);
    // The expiry is logged before the send, within the same iteration.
    EXPECT_LT(expired[0], sends[0]);
    EXPECT_TRUE(posted("/attributes").empty());
    // The first iteration sent it.
    EXPECT_TRUE(starts.size() == 1 || sends[0] < starts[1]);
}

// What one task fetch brings and what the worker does with it.
struct FetchCase {
    const char* name;
    int status;
    std::string body;
    // Log level of the expected line; it is empty together with line when nothing should be
    // logged.
    std::string level;
    std::string line;    // expected log line (prefix)
    std::string answer;  // the task answer then posted, or ""
};

class MonitoringTaskFetch : public MonitoringLoop, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(MonitoringTaskFetch, IsReportedAndHandled) {
    const FetchCase& c = GetParam();
    setup_.gettingTasks = true;
    // A 20 second period leaves room for exactly one fetch before stop.
    setup_.periodMs = 20000;
    script_.setTask(c.status, c.body);
    start();
    // The timing line closes the fetch block, so everything the fetch logs is in by then.
    ASSERT_TRUE(waitUntil([&] { return !linePositions("Tasks fetching block took ", true).empty(); }, kWait));
    bench_.driver().stop();

    const auto fetches = posted("/task");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].method, "GET");
    EXPECT_EQ(fetches[0].uri, "/api/v1/devices/D1/task");
    size_t found = 0;
    for (const auto& line : log_.lines()) {
        found += line.level == c.level && line.text.rfind(c.line, 0) == 0 ? 1 : 0;
    }
    // With no expected line, none of the three fetch outcomes may be logged.
    if (c.line.empty()) {
        EXPECT_EQ(log_.countContaining("Task fetch failed"), 0u);
        EXPECT_EQ(log_.countContaining("No tasks available"), 0u);
        EXPECT_EQ(log_.countContaining("Received task"), 0u);
    } else {
        EXPECT_EQ(found, 1u);
    }
    std::vector<std::string> answers;
    for (const auto& request : service_.requests()) {
        // Task answers go to paths with the plural "/tasks/", which the fetch path never contains.
        if (request.uri.find("/tasks/") != std::string::npos) {
            answers.push_back(request.uri);
        }
    }
    EXPECT_EQ(answers, c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer});
}

// A 200 with "null" is neither a task nor an error and leaves no trace. A task needs a string id,
// a type and an object as data, so an id given as the number 7 fails. An extra member is
// tolerated, and the reboot task is answered with a reject at /tasks/7/reject.
INSTANTIATE_TEST_SUITE_P(
    Answers, MonitoringTaskFetch,
    ::testing::Values(
        FetchCase{"NoTask", 204, "", "info", "No tasks available;", ""},
        FetchCase{"NullBody", 200, "null", "", "", ""},
        FetchCase{"ServerError", 500, "{}", "warning", "Task fetch failed: status 500 Internal Server Error;",
                  ""},
        FetchCase{"NotJson", 200, "<html>", "warning", "Task fetch failed: ", ""},
        FetchCase{"MissingType", 200, R"({"id":"7","data":{}})", "warning", "Task fetch failed: ", ""},
        FetchCase{"NumericId", 200, R"({"id":7,"type":"reboot","data":{}})", "warning",
                  "Task fetch failed: ", ""},
        FetchCase{"DataNotAnObject", 200, R"({"id":"7","type":"reboot","data":[]})", "warning",
                  "Task fetch failed: ", ""},
        FetchCase{"UnknownTaskIsRejected", 200, R"({"id":"7","type":"reboot","data":{},"extra":1})", "info",
                  "Received task: id=7 type=reboot;", "/api/v1/devices/D1/tasks/7/reject"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitoringLoop, DatabaseFailureEndsTheIterationButNotTheWorker) {
    {
        std::lock_guard<std::mutex> lock(bench_.lock());
        // Renaming the table makes every read of the recognition queue fail. Recognitions come
        // before alerts in an iteration, so the queued alert is never reached, yet iterations keep
        // starting.
        bench_.database().db().Execute("ALTER TABLE recognition_queue RENAME TO recognition_queue_gone");
    }
    queueAlert(1, "x");
    start();
    ASSERT_TRUE(waitForIterations(3));
    bench_.driver().stop();
    EXPECT_GE(log_.countContaining("Recognition processing failed, queue not readable: "), 3u);
    EXPECT_TRUE(posted("/alert").empty());
}

TEST_F(MonitoringLoop, PictureThatCannotBeCheckedEndsTheIterationButNotTheWorker) {
    setup_.imageSending = true;
    queueRecognition(std::string(300, 'a'), 1);  // a file name longer than the file system allows
    start();
    ASSERT_TRUE(waitForIterations(3));
    bench_.driver().stop();
    // The failed check ends each iteration before any POST, so the row stays queued.
    EXPECT_GE(log_.countContaining("Recognition processing failed, can't check local image "), 2u);
    EXPECT_TRUE(posted("/recognition").empty());
    EXPECT_EQ(queued("recognition_queue"), 1);
}

TEST_F(MonitoringLoop, TokenRefusalWaitsAPeriodBeforeTheQueues) {
    // Every token request is refused with 401; everything else follows the script.
    service_.setResponder(
        [this](const RecordedRequest& r) { return isTokenRequest(r) ? jsonReply(401) : script_.answer(r); });
    queueAlert(1, "x");
    start();
    ASSERT_TRUE(waitForIterations(2));
    bench_.driver().stop();
    EXPECT_GE(log_.count("info", "Monitoring refresh token;"), 1u);
    // Without a token, the alert waits instead of being posted.
    EXPECT_TRUE(posted("/alert").empty());
}

// ---- delivery: refusals, throttling, storage outages ----

// A stop, or new settings, while a picture goes to a storage that does not answer:
// the upload in flight ends at once and tries no more, so the stop is quick.
TEST_F(MonitoringLoop, StopEndsAPictureUploadInFlight) {
    // Each case runs the whole start, upload and stop sequence against its own peer; the bench is
    // started again after the previous case's stop.
    const struct {
        const char* sid;
        StallingPeer::Pace pace;
    } cases[] = {{"s-silent", StallingPeer::Pace::Silent}, {"s-trickling", StallingPeer::Pace::Trickle}};
    for (const auto& c : cases) {
        StallingPeer peer(c.pace);
        storage_ = std::make_shared<S3ClientProvider>(peer.baseUrl(), "develop", "id", "secret");
        setup_.storage = storage_;
        setup_.imageSending = true;
        writeFile(images_.file(std::string(c.sid) + ".jpg"), "\xFF\xD8 picture bytes \xFF\xD9");
        queueRecognition(c.sid, 1);
        start();
        // received() above zero means the upload has reached the peer.
        EXPECT_TRUE(waitUntil([&] { return peer.received() > 0; }, kWait)) << c.sid;
        // The pause lets the upload run for a while before stop is called.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto stop = Clock::now();
        bench_.driver().stop();
        EXPECT_LT(Clock::now() - stop, std::chrono::seconds(2)) << c.sid;
        // A single connection shows that no new attempt was opened.
        EXPECT_EQ(peer.connections(), 1) << c.sid;
    }
    // One upload per stop, each ended in its first attempt.
    EXPECT_EQ(log_.countContaining("uploadFile: stopped after attempt 1, object key="), 2u);
}

// When each POST to a path was received, by the order of the recorded requests.
std::vector<Clock::time_point> postTimes(const std::vector<std::pair<Clock::time_point, std::string>>& seen,
                                         const std::string& sid) {
    // Matches the compact "recognition_session":"<sid>" form, with no space after the colon, as
    // the worker serializes it.
    std::vector<Clock::time_point> times;
    for (const auto& [at, body] : seen) {
        if (body.find("\"recognition_session\":\"" + sid + "\"") != std::string::npos) {
            times.push_back(at);
        }
    }
    return times;
}

TEST_F(MonitoringLoop, OneRefusedRecognitionHoldsNothingElseUp) {
    setup_.gettingTasks = true;
    // Only s-1 is refused, with 422 and an error body.
    script_.refusedSid = "s-1";
    script_.refusedStatus = 422;
    std::mutex seenMutex;
    std::vector<std::pair<Clock::time_point, std::string>> seen;
    // Records the arrival time and body of each recognition, under seenMutex, because the server
    // thread writes while the test reads.
    service_.setResponder([&](const RecordedRequest& r) {
        if (endsWith(r.uri, "/recognition")) {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.emplace_back(Clock::now(), r.body);
        }
        return script_.answer(r);
    });
    queueRecognition("s-1", 1);
    queueRecognition("s-2", 1);
    queueRecognition("s-3", 1);
    queueAlert(-6103, "Camera lost");
    start();
    // The first iteration delivers everything behind the refused one and asks for a task.
    ASSERT_TRUE(waitForPosts("/task", 1));
    EXPECT_EQ(posted("/recognition").size(), 3u);
    EXPECT_EQ(posted("/alert").size(), 1u);
    EXPECT_EQ(queued("recognition_queue"), 1);
    EXPECT_EQ(queued("alert_queue"), 0);
    // Tried again after one period, then two, then four.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(seenMutex);
            return postTimes(seen, "s-1").size() >= 4;
        },
        kWait));
    bench_.driver().stop();
    std::vector<Clock::time_point> tries;
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        tries = postTimes(seen, "s-1");
    }
    const auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(tries[i] - tries[i - 1]).count();
    };
    // The backoff doubles from one period, with 20 ms of slack: at 150 ms the gaps must be at
    // least 130, 280 and 580 ms.
    EXPECT_GE(gap(1), setup_.periodMs - 20);
    EXPECT_GE(gap(2), 2 * setup_.periodMs - 20);
    EXPECT_GE(gap(3), 4 * setup_.periodMs - 20);
    // One refusal line per try, each carrying the status, the reason and the body.
    EXPECT_EQ(log_.countContaining("Recognition s-1 refused by the cloud: 422 Unprocessable Entity: "
                                   "{\"error\":\"unknown product\"}; next try in "),
              tries.size());

    std::lock_guard<std::mutex> lock(bench_.lock());
    auto& session = bench_.database().session();
    const auto backlog = getRecognitionQueueBacklog(session);
    EXPECT_EQ(backlog.count, 1);
    EXPECT_EQ(backlog.refused, 1);
    EXPECT_EQ(backlog.oldest_refusal, "422 Unprocessable Entity: {\"error\":\"unknown product\"}");
    // attempts counts every refused try, and the backlog keeps the refusal's status and body as
    // text.
    EXPECT_EQ(queryText(session, "SELECT attempts FROM recognition_queue"), std::to_string(tries.size()));
}

// A throttling answer pauses both queues for as long as it asks.
struct ThrottleCase {
    const char* name;
    // A function, so the HTTP date is computed when the case runs rather than when the suite is
    // instantiated.
    std::function<std::string()> retryAfter;
};

class MonitoringThrottle : public MonitoringLoop, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(MonitoringThrottle, PausesSendingForRetryAfter) {
    // A 100 ms period against a Retry-After of about two seconds makes the pause clearly longer
    // than the normal pace.
    setup_.periodMs = 100;
    // Only the first recognition or alert POST gets the 429.
    script_.throttled = 1;
    script_.retryAfter = GetParam().retryAfter();
    std::mutex seenMutex;
    std::vector<Clock::time_point> sends;
    service_.setResponder([&](const RecordedRequest& r) {
        if (endsWith(r.uri, "/recognition") || endsWith(r.uri, "/alert")) {
            std::lock_guard<std::mutex> lock(seenMutex);
            sends.push_back(Clock::now());
        }
        return script_.answer(r);
    });
    queueRecognition("s-1", 1);
    queueAlert(-6103, "Camera lost");
    start();
    ASSERT_TRUE(
        waitUntil([&] { return queued("recognition_queue") == 0 && queued("alert_queue") == 0; }, kWait));
    bench_.driver().stop();
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(sends.size(), 3u);  // the throttled one, then the recognition and the alert
    // After the 429, nothing is posted for at least 900 ms, although the period is 100 ms.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sends[1] - sends[0]).count(), 900);
    // The wait is logged once.
    EXPECT_EQ(log_.countContaining("The cloud asks to wait "), 1u);
}

INSTANTIATE_TEST_SUITE_P(RetryAfter, MonitoringThrottle,
                         ::testing::Values(ThrottleCase{"Seconds", [] { return std::string("2"); }},
                                           ThrottleCase{"HttpDate",
                                                        [] {
                                                            // Two seconds ahead; the date has whole seconds,
                                                            // so at least one second is left.
                                                            return Poco::DateTimeFormatter::format(
                                                                Poco::Timestamp() +
                                                                    2 * Poco::Timespan::SECONDS,
                                                                Poco::DateTimeFormat::HTTP_FORMAT);
                                                        }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitoringLoop, StorageOutageKeepsThePictureUntilItIsStored) {
    withStorage();
    setup_.gettingTasks = true;
    const std::string picture = "\xFF\xD8 kept \xFF\xD9";
    writeFile(images_.file("s-1.jpg"), picture);
    queueRecognition("s-1", 1);
    queueAlert(-6103, "Camera lost");
    // Storage is down from the start, so the picture cannot be stored at first.
    s3_->stop();
    start();
    // Alerts and tasks go on while the picture waits.
    ASSERT_TRUE(waitForPosts("/alert", 1));
    ASSERT_TRUE(waitForPosts("/task", 2));
    EXPECT_TRUE(posted("/recognition").empty());
    // The picture stays on disk for as long as it cannot be stored.
    EXPECT_TRUE(std::filesystem::exists(images_.file("s-1.jpg")));
    // Once storage is back, the recognition goes with the stored URL, and the stored bytes equal
    // the file.
    s3_->restart();
    ASSERT_TRUE(waitForPosts("/recognition", 1));
    ASSERT_TRUE(waitUntil([&] { return queued("recognition_queue") == 0; }, kWait));
    bench_.driver().stop();
    const auto sent = posted("/recognition");
    ASSERT_EQ(sent.size(), 1u);
    const std::string key = "VelmoraMonitoring/RecognitionModules/D1/Images/s-1.jpg";
    EXPECT_EQ(boost::json::parse(sent[0].body).at("recognition_image_url").as_string(),
              storage_->getObjectUrl(key));
    const auto stored = storage_->downloadFile(key);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), picture);
    EXPECT_GE(log_.countContaining("Recognition s-1 waits for its picture to be stored; next try in "), 1u);
}

TEST_F(MonitoringLoop, PictureWaitingBeyondItsLimitGoesWithout) {
    withStorage();
    writeFile(images_.file("s-1.jpg"), "jpeg");
    queueRecognition("s-1", 1);
    s3_->stop();
    // With a zero limit the worker does not wait for the storage: the sale goes with an empty URL
    // and one line saying why.
    bench_.driver().setPictureUploadMaxWait(std::chrono::seconds(0));
    start();
    ASSERT_TRUE(waitForPosts("/recognition", 1));
    bench_.driver().stop();
    EXPECT_EQ(boost::json::parse(posted("/recognition")[0].body).at("recognition_image_url").as_string(), "");
    EXPECT_EQ(
        log_.countContaining("Recognition s-1 is sent without its picture: object storage has failed for "),
        1u);
}

// product_code travels as a JSON integer. 4006381333931 and the 18-digit 999999999999999999 both
// fit in int64, whose maximum is 9223372036854775807. "ABC-7" is not a number and the 21-digit
// 123456789012345678901 overflows, so both go as 0 with one warning each.
TEST_F(MonitoringLoop, CodesTravelAsChosen) {
    {
        std::lock_guard<std::mutex> lock(bench_.lock());
        auto& session = bench_.database().session();
        const int id =
            addRecognitionQueue(session, "s-ean", "recognition", "top1", "4006381333931", "", "", 0, 1);
        addRecognitionValue(session, "4006381333931", "", "", 0.9, id, 1);
        addRecognitionValue(session, "999999999999999999", "", "", 0.1, id, 2);
        const int other =
            addRecognitionQueue(session, "s-text", "recognition", "top1", "ABC-7", "", "", 0, 1);
        addRecognitionValue(session, "123456789012345678901", "", "", 0.5, other, 1);
    }
    start();
    ASSERT_TRUE(waitForPosts("/recognition", 2));
    bench_.driver().stop();
    const auto sent = posted("/recognition");
    const auto ean = boost::json::parse(sent[0].body).as_object();
    EXPECT_EQ(ean.at("product_code").as_int64(), 4006381333931);
    EXPECT_EQ(ean.at("top_recognition").as_array()[0].at("product_code").as_int64(), 4006381333931);
    EXPECT_EQ(ean.at("top_recognition").as_array()[1].at("product_code").as_int64(), 999999999999999999);
    const auto text = boost::json::parse(sent[1].body).as_object();
    EXPECT_EQ(text.at("product_code").as_int64(), 0);
    EXPECT_EQ(text.at("top_recognition").as_array()[0].at("product_code").as_int64(), 0);
    EXPECT_EQ(log_.count("warning",
                         "Recognition s-text: product code \"ABC-7\" is not an integer of up to 64 bits; the "
                         "cloud gets 0;"),
              1u);
    EXPECT_EQ(log_.countContaining("product code \"123456789012345678901\" is not an integer"), 1u);
    // Codes that fit draw no warning.
    EXPECT_EQ(log_.countContaining("Recognition s-ean: product code"), 0u);
}

}  // namespace
}  // namespace orvix::test
