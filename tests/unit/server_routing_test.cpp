// The local API core: routing table, not-found answers, trace lines, complete answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "agent_runtime.h"
#include "server.h"
#include "test_support.h"

namespace {

using orvix::test::HttpAnswer;
using orvix::test::httpCall;
using velmora::Engine::AgentRuntime;
using velmora::Engine::Test::ApiReply;
using velmora::Engine::Test::ApiRequest;
using velmora::Engine::Test::Route;
using velmora::Engine::Test::Server;

// Test routes are registered on a real runtime, the server is started, and its listening port is
// read, so every test drives it over HTTP.
class ServerRouting : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<AgentRuntime>(0, home.file("service.db"));
        server = &runtime->server();
        // The echo reply is method, then each segment followed by "/", then each query pair as
        // name=value;, then the body, with "|" between the parts. For example, POST
        // /api/test_echo?limit=3 with body {} gives "POST|api/test_echo/|limit=3;|{}".
        auto echo = [](Server&, const ApiRequest& request) {
            std::string text = request.method + "|";
            for (const auto& segment : request.segments) {
                text += segment + "/";
            }
            text += "|";
            for (const auto& [name, value] : request.query) {
                text += name + "=" + value + ";";
            }
            text += "|" + request.body;
            return ApiReply{200, "", "application/json", text, {}};
        };
        // "*" matches any method, which the DELETE below relies on. The trailing true sits on the
        // only route that accepts extra segments: /api/test_echo/extra is 404, while
        // /api/test_agent/get_config/more/segments matches.
        server->AddRoutes({
            Route{"POST", "/api/test_echo", echo},
            Route{"GET", "/api/test_agent/{command}", echo, true},
            Route{"*", "/test_download/{name}", echo},
            Route{"GET", "/api/test_slow",
                  [](Server&, const ApiRequest&) {
                      // The handler sleeps 500 ms, so the Stop issued 150 ms into the request
                      // happens while the request is still running.
                      std::this_thread::sleep_for(std::chrono::milliseconds(500));
                      return ApiReply{200, "", "application/json", "done", {}};
                  }},
            Route{"GET", "/api/test_throw",
                  [](Server&, const ApiRequest&) -> ApiReply { throw std::runtime_error("broken"); }},
        });
        // The routes are added before Run, and the port is read after it, once the server is
        // listening.
        server->Run();
        port = server->GetListeningPort();
    }

    orvix::test::TempDir home;
    orvix::test::ScopedEnv homeEnv{"HOME", home.path().c_str()};
    std::unique_ptr<AgentRuntime> runtime;
    Server* server = nullptr;
    unsigned short port = 0;
};

TEST_F(ServerRouting, UnmatchedApiPathsAreNotFoundWithAnEmptyBody) {
    // "/api/agent" is 404 even though routes exist under it; "/api/test_echo/extra" is 404 because
    // that route takes no extra segments.
    const char* paths[] = {
        "/api", "/api/", "/api/agent", "/api/monitoring", "/api/no_such_command", "/api/test_echo/extra"};
    for (const char* path : paths) {
        auto answer = httpCall(port, "GET", path);
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(answer.reason, "Not Found") << path;
        EXPECT_EQ(answer.body, "") << path;
        // Not-found answers carry an octet-stream type with an empty body, unlike routed answers,
        // which keep the handler's type.
        EXPECT_EQ(answer.headers["Content-Type"], "application/octet-stream") << path;
    }
}

TEST_F(ServerRouting, MethodMustMatch) {
    // Path alone does not match: the same path answers 404 for GET and 200 for POST.
    EXPECT_EQ(httpCall(port, "GET", "/api/test_echo").status, 404);
    EXPECT_EQ(httpCall(port, "POST", "/api/test_echo", "{}").status, 200);
}

TEST_F(ServerRouting, RouteSeesDecodedSegmentsQueryAndBody) {
    // %20 in the query is decoded to a space before the handler sees it, while the body arrives
    // untouched.
    auto answer = httpCall(port, "POST", "/api/test_echo?limit=3&q=a%20b", R"({"x":1})", "application/json");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"(POST|api/test_echo/|limit=3;q=a b;|{"x":1})");
    EXPECT_EQ(answer.headers["Content-Type"], "application/json");
    // Every answer is complete and says how long it is, so keep-alive clients read it to its end.
    EXPECT_TRUE(answer.hasContentLength);
    // The length header must equal the actual body size, e.g. 36 bytes for the echo above.
    EXPECT_EQ(answer.headers["Content-Length"], std::to_string(answer.body.size()));
}

TEST_F(ServerRouting, PlaceholdersAndIgnoredExtraSegments) {
    // The extra segments are passed on in `segments` after the matched ones, and the query part
    // stays empty.
    EXPECT_EQ(httpCall(port, "GET", "/api/test_agent/get_config/more/segments").body,
              "GET|api/test_agent/get_config/more/segments/||");
    // A placeholder needs a segment: without `{command}` filled in, the route does not match.
    EXPECT_EQ(httpCall(port, "GET", "/api/test_agent").status, 404);
    // Percent-escapes in path segments are decoded too, so "pack%20one.evom" reaches the handler
    // as "pack one.evom".
    EXPECT_EQ(httpCall(port, "DELETE", "/test_download/pack%20one.evom").body,
              "DELETE|test_download/pack one.evom/||");
    // A path outside /api gets no answer at all, so httpCall throws instead of returning a status.
    EXPECT_THROW(httpCall(port, "GET", "/download"), std::exception);  // not under /api: no answer at all
}

TEST_F(ServerRouting, FailingHandlerGivesA500NotATruncatedAnswer) {
    auto answer = httpCall(port, "GET", "/api/test_throw");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.headers["Content-Type"], "application/json");
    // The exception text is placed after "internal error: " inside a JSON error object.
    EXPECT_EQ(answer.body, R"({"error":"internal error: broken"})");
}

TEST_F(ServerRouting, PathsOutsideApiAreOnlyTraced) {
    // Stdout is captured to read the trace lines that the session handler prints for every
    // request.
    testing::internal::CaptureStdout();
    EXPECT_THROW(httpCall(port, "GET", "/status"), std::exception);
    // The 404 answer itself is not checked; only its trace lines matter here.
    httpCall(port, "POST", "/api/nothing", "x", "text/plain");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[HandleSession] Received request for endpoint: /status\n"
                       "[HandleSession] Content-Type: not specified\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[HandleSession] Received request for endpoint: /api/nothing\n"
                       "[HandleSession] Content-Type: text/plain\n"),
              std::string::npos)
        << out;
}

TEST_F(ServerRouting, StopLetsARequestInFlightFinish) {
    HttpAnswer answer;
    // `answer` is written by the client thread and read only after join, so the read never races
    // the write.
    std::thread client([&] { answer = httpCall(port, "GET", "/api/test_slow"); });
    // The 150 ms wait gives the request time to reach the slow handler before Stop begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    server->Stop();
    client.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "done");
}

TEST_F(ServerRouting, StoppingTwiceIsHarmless) {
    server->Stop();
    server->Stop();
    // After Stop, a request gets no answer and httpCall throws; the empty braces fill the body and
    // content-type arguments.
    EXPECT_THROW(httpCall(port, "GET", "/api", {}, {}, 2), std::exception);
}

}  // namespace
