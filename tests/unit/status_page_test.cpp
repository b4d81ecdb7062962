// The status page and its list of recent sales: the ring buffer, what result feedback
// puts into it, and what GET / and get_recent_sales answer.
#include <gtest/gtest.h>

#include <regex>

#include <Poco/Data/Session.h>
#include <boost/json.hpp>

#include "agent_runtime.h"
#include "db.h"
#include "driver.h"
#include "driver_bench.h"
#include "json_text.h"
#include "queries.h"
#include "recent_sales.h"
#include "result_feedback.h"
#include "server.h"
#include "service_context.h"
#include "storage_fixture.h"
#include "test_support.h"

namespace {

using namespace orvix::test;
using velmora::Utils::RecentSale;
using velmora::Utils::RecentSales;
namespace json = boost::json;

// Builds a sale stamped now, with code "1002", an empty name and position "top1"; the queue id
// defaults to -1, which the status-page test shows is reported as not queued.
RecentSale saleOf(const std::string& sid, int queueId = -1) {
    return RecentSale{std::chrono::system_clock::now(), sid, "1002", "", "top1", queueId};
}

TEST(RecentSalesList, KeepsTheNewestUpToItsCapacityNewestFirst) {
    // With capacity 3, recording a through e keeps only c, d and e.
    RecentSales sales(3);
    EXPECT_TRUE(sales.newestFirst().empty());
    for (const char* sid : {"a", "b", "c", "d", "e"}) {
        sales.record(saleOf(sid));
    }
    std::vector<std::string> sids;
    for (const auto& sale : sales.newestFirst()) {
        sids.push_back(sale.sid);
    }
    EXPECT_EQ(sids, (std::vector<std::string>{"e", "d", "c"}));
    // recordedTotal counts every sale recorded (5 here), not only the 3 still held.
    EXPECT_EQ(sales.recordedTotal(), 5u);
}

TEST(RecentSalesList, TheProcessListHoldsTheLastHundred) {
    EXPECT_EQ(RecentSales::kCapacity, 100u);
    RecentSales sales;
    // 150 records into a list of 100 drop s0 to s49, so the oldest kept is s149 - 99 = s50.
    for (int i = 0; i < 150; ++i) {
        sales.record(saleOf("s" + std::to_string(i)));
    }
    const auto listed = sales.newestFirst();
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed.front().sid, "s149");
    EXPECT_EQ(listed.back().sid, "s50");
}

// Result feedback records a sale once the module took it and the database stored it.
class FeedbackRecordsSales : public ::testing::Test {
protected:
    // The module reads `feedbackReply` through `this` at request time, so a test can change the
    // reply after construction. Image fetches get 404, so feedback has no picture to attach.
    FeedbackRecordsSales()
        : module([this](const RecordedRequest& request) {
              if (request.uri == "/api/get_image") {
                  return CannedReply{404, "", "application/json", "{}"};
              }
              return CannedReply{200, "", "application/json", feedbackReply};
          }),
          driver(makeDriver(database, module.port())) {
        config["product_prediction_data_folder_path"] = images.path();
    }
    // Runs result feedback with this fixture's driver, database lock, config and database, and
    // returns the answer as compact JSON text.
    std::string feedback(const std::string& body) {
        return compact(velmora::Utils::process_result_feedback(parseObject(body), driver, database.lock(),
                                                               config, database.db()));
    }

    std::string feedbackReply = R"({"code":0})";
    AgentDatabase database;
    RecordingServer module;
    std::shared_ptr<velmora::Engine::Driver::OrvixDriver> driver;
    TempDir images;
    std::unordered_map<std::string, Poco::Dynamic::Var> config;
};

TEST_F(FeedbackRecordsSales, WithItsPositionAndQueueEntry) {
    {
        Poco::Data::Session session = database.db().GetSession();
        // The prediction lists 1001, 1002, 1003, so the chosen 1002 is second and should be
        // recorded as "top2".
        velmora::Utils::Queries::addPrediction(session, "P-1", 90, {"1001", "1002", "1003"});
    }
    // The shared list lives for the whole process and other tests write to it, so only the growth
    // from this count is checked.
    const std::size_t before = RecentSales::shared().recordedTotal();
    EXPECT_EQ(
        feedback(R"({"sid":"P-1","id":"1002","product_name":"Pears","method_of_selection":"recognition"})"),
        R"({"code":0,"data":null})");
    ASSERT_EQ(RecentSales::shared().recordedTotal(), before + 1);
    const RecentSale sale = RecentSales::shared().newestFirst().front();
    EXPECT_EQ(sale.sid, "P-1");
    EXPECT_EQ(sale.product_code, "1002");
    EXPECT_EQ(sale.product_name, "Pears");
    EXPECT_EQ(sale.position, "top2");
    Poco::Data::Session session = database.db().GetSession();
    // The sale carries the id of the queue row that feedback created for P-1, and that row is
    // still queued.
    EXPECT_EQ(sale.queue_id, queryInt(session, "SELECT id FROM recognition_queue WHERE sid = 'P-1'"));
    EXPECT_TRUE(velmora::Utils::Queries::isInRecognitionQueue(session, sale.queue_id));
}

TEST_F(FeedbackRecordsSales, NotWhenTheModuleRefuses) {
    // Any nonzero code from the module is passed back in the answer, and no sale is recorded.
    feedbackReply = R"({"code":-6213})";
    const std::size_t before = RecentSales::shared().recordedTotal();
    EXPECT_EQ(feedback(R"({"sid":"P-2","id":"1002"})"), R"({"code":-6213,"data":null})");
    EXPECT_EQ(RecentSales::shared().recordedTotal(), before);
}

class StatusPageRoutes : public ::testing::Test {
protected:
    // A real runtime is started on its own port with its database in a temporary home, so the
    // status page and its API are reached over HTTP.
    void SetUp() override {
        runtime = std::make_unique<velmora::Engine::AgentRuntime>(0, home.file("service.db"));
        server = &runtime->server();
        server->Run();
        port = server->GetListeningPort();
    }
    // A recognition queue entry as result feedback makes one; its id.
    int queueEntry(const std::string& sid) {
        int id = -1;
        // The row is added inside the context's transaction and its id is carried out through the
        // captured `id`.
        server->GetContext().inTransaction([&](Poco::Data::Session& session) {
            id = velmora::Utils::Queries::addRecognitionQueue(session, sid, "recognition", "top1", "1002", "",
                                                              "", 0.0, 100);
        });
        return id;
    }

    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().c_str()};
    std::unique_ptr<velmora::Engine::AgentRuntime> runtime;
    velmora::Engine::Test::Server* server = nullptr;
    unsigned short port = 0;
};

TEST_F(StatusPageRoutes, TheRootAnswersTheSelfContainedPage) {
    // The page is fetched with a plain GET on the root path.
    const HttpAnswer page = httpCall(port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page.hasContentLength);
    // rfind with position 0 checks that the body starts with the doctype.
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u) << page.body.substr(0, 80);
    EXPECT_NE(page.body.find("</html>"), std::string::npos);
    // The policy must refuse every source by default and allow requests only back to the page's
    // own origin.
    const std::string policy = page.headers.at("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(page.headers.at("Cache-Control"), "no-store");

    // Nothing from elsewhere: the only address in it is the SVG namespace, which is a name.
    const std::regex address(R"(([a-z]+:)?//[A-Za-z0-9.-]+)");
    // Every URL-like match in the page must be that one namespace name, so any other host fails
    // the loop.
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), address);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(it->str(), "http://www.w3.org") << "the page names another address";
    }
    // None of the constructs that pull in outside scripts, styles or frames may appear anywhere in
    // the body.
    for (const char* loading : {"<script src", "<link rel=\"stylesheet\"", "@import", "url(", "<iframe"}) {
        EXPECT_EQ(page.body.find(loading), std::string::npos) << loading;
    }
    // Its requests go to the agent's own routes, as relative paths.
    for (const char* route :
         {"'/api/agent/get_status'", "'/api/agent/get_recent_sales'", "'/api/agent/get_statistic'"}) {
        EXPECT_NE(page.body.find(route), std::string::npos) << route;
    }
}

// Only GET on "/" is answered outside /api: a POST there, or any other path, gets no answer, and
// get_recent_sales answers only GET, returning 404 for POST.
TEST_F(StatusPageRoutes, OnlyGetOnTheRootIsAnswered) {
    EXPECT_THROW(httpCall(port, "POST", "/", "{}", "application/json"), std::exception);
    EXPECT_THROW(httpCall(port, "GET", "/index.html"), std::exception);
    EXPECT_THROW(httpCall(port, "GET", "/status"), std::exception);
    EXPECT_EQ(httpCall(port, "POST", "/api/agent/get_recent_sales", "{}", "application/json").status, 404);
}

TEST_F(StatusPageRoutes, RecentSalesSayWhichStillWaitForTheCloud) {
    // One queue entry is kept and one is deleted at once, so the sales recorded against them
    // differ only in whether their queue row still exists.
    const int waiting = queueEntry("W-1");
    const int gone = queueEntry("G-1");
    server->GetContext().inTransaction([&](Poco::Data::Session& session) {
        velmora::Utils::Queries::deleteFromRecognitionQueue(session, gone);
    });
    const std::size_t before = RecentSales::shared().recordedTotal();
    // A fixed time point makes the time text of this sale exactly comparable; the sales are then
    // recorded as G-1, W-1, N-1, so they list as N-1, W-1, G-1.
    RecentSales::shared().record(
        RecentSale{std::chrono::system_clock::time_point(std::chrono::seconds(1796983152)), "G-1",
                   "4006381333931", "Apples", "top_not_in_top5", gone});
    RecentSales::shared().record(saleOf("W-1", waiting));
    RecentSales::shared().record(saleOf("N-1", -1));

    const HttpAnswer answer = httpCall(port, "GET", "/api/agent/get_recent_sales");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.at("Content-Type"), "application/json");
    const json::object value = json::parse(answer.body).as_object();
    EXPECT_EQ(value.at("code"), 0);
    const json::object& data = value.at("data").as_object();
    // `recorded` is the running total, so it grows by exactly the three sales recorded here.
    EXPECT_EQ(data.at("recorded").to_number<std::size_t>(), before + 3);
    const json::array& sales = data.at("sales").as_array();
    // At least three sales, since the shared list may also hold sales that other tests recorded
    // earlier.
    ASSERT_GE(sales.size(), 3u);
    // The time is copied from the answer because it is "now". Comparing the serialized text also
    // requires the keys to come in the order written, and "queued" is false for the sale whose
    // queue id is -1.
    EXPECT_EQ(json::serialize(sales[0]),
              json::serialize(json::parse(R"({"position":"top1","product_code":"1002","product_name":"",)"
                                          R"("queued":false,"sid":"N-1","time":")" +
                                          std::string(sales[0].at("time").as_string()) + "\"}")));
    EXPECT_EQ(sales[1].at("sid"), "W-1");
    // W-1's queue row still exists, so it is reported as queued.
    EXPECT_EQ(sales[1].at("queued"), true);
    // Times are whole seconds in UTC, marked with Z.
    EXPECT_TRUE(std::regex_match(std::string(sales[1].at("time").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // G-1's row was deleted, so it reports queued false even though it carries a real queue id.
    EXPECT_EQ(json::serialize(sales[2]),
              R"({"position":"top_not_in_top5","product_code":"4006381333931","product_name":"Apples",)"
              R"("queued":false,"sid":"G-1","time":"2026-12-11T09:59:12Z"})");
}

}  // namespace
