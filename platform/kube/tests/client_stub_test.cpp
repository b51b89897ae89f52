// Client behaviour that needs a server answering what no API server would: proxies'
// error pages, broken watch lines, a dead address.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/tests/test_server.hpp"
#include "platform/kube/client.hpp"
#include "testing/support/run.hpp"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using namespace platform::http::test_support;
using testing::HasSubstr;

using testing_support::run_until_idle;

// Holds no server: each test starts one with its own canned replies and points a client at it.
struct KubeStub : ::testing::Test {
    asio::io_context io;
    // The token is set so that a test can look for it in the recorded requests. EXPECT is used
    // because ASSERT works only in functions that return void.
    Client client_for(const std::string& server) {
        Config config;
        config.server = server;
        config.token = "stub-token";
        config.timeout = 2s;
        auto made = Client::create(io.get_executor(), config);
        EXPECT_TRUE(made) << made.error().message;
        return *made;
    }
};

// The handler picks its reply by the end of the path, which is the object's name, so each case
// selects its reply through its own name.
TEST_F(KubeStub, errors_keep_the_status_and_the_servers_message) {
    TestServer server([](const ServerRequest& req) {
        std::string target(req.target());
        if (target.ends_with("/forbidden")) {
            return text_reply(
                403,
                R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"forbidden\" is forbidden: User \"x\" cannot get resource","reason":"Forbidden","code":403})",
                {{"Content-Type", "application/json"}});
        }
        if (target.ends_with("/proxy")) {
            return text_reply(502, "<html><body>Bad Gateway</body></html>\n<p>more</p>",
                              {{"Content-Type", "text/html"}});
        }
        // An empty body leaves the client nothing to quote, so its message has to make do with the
        // status.
        if (target.ends_with("/empty")) return text_reply(503, "");
        // Reached by the "garbage" case: a successful status with a body that is not JSON.
        return text_reply(200, "not json");
    });
    auto c = client_for(server.url());
    struct Case {
        std::string name;
        int status;
        std::string reason;
        std::string message;
    };
    // A Status object supplies message and reason. For other bodies the client writes its own
    // message and quotes only the first line, so "<p>more</p>" does not appear. The garbage case
    // is an error that keeps status 200, so a caller cannot tell success from the status alone.
    std::vector<Case> cases = {
        {"forbidden", 403, "Forbidden", "secrets \"forbidden\" is forbidden: User \"x\" cannot get resource"},
        {"proxy", 502, "", "the API server answered 502: <html><body>Bad Gateway</body></html>"},
        {"empty", 503, "", "the API server answered 503"},
        {"garbage", 200, "", "the API server's answer is not a JSON object"},
    };
    for (const auto& tc : cases) {
        auto got = run_until_idle(io, c.get(kinds::secret, "ns", tc.name));
        ASSERT_FALSE(got) << tc.name;
        EXPECT_EQ(got.error().status, tc.status) << tc.name;
        EXPECT_EQ(got.error().reason, tc.reason) << tc.name;
        EXPECT_EQ(got.error().text(), tc.message) << tc.name;
    }
    // A 403 is an answer, not an absence: get_opt passes it on.
    auto opt = run_until_idle(io, c.get_opt(kinds::secret, "ns", "forbidden"));
    ASSERT_FALSE(opt);
    EXPECT_EQ(opt.error().status, 403);
    // The configured token travels as a bearer token in the Authorization header.
    EXPECT_EQ(server.requests().front()[boost::beast::http::field::authorization], "Bearer stub-token");
}

// Connects to a port where nothing listens any more, so there is no HTTP status to report.
TEST_F(KubeStub, transport_failures_have_status_zero_and_the_transport_text) {
    std::uint16_t port;
    {
        // Started only to be given a port. It is destroyed at the closing brace, so the port
        // number outlives the listener.
        TestServer gone([](const ServerRequest&) { return text_reply(200, "{}"); });
        port = gone.port();
    }
    auto c = client_for("http://127.0.0.1:" + std::to_string(port));
    auto got = run_until_idle(io, c.get(kinds::secret, "ns", "a"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 0);
    EXPECT_THAT(got.error().text(), HasSubstr("connection refused"));
}

// Name and namespace become segments of the URL path, so they are checked before anything is sent.
TEST_F(KubeStub, requests_that_would_leave_their_path_are_refused_before_sending) {
    TestServer server([](const ServerRequest&) { return text_reply(200, "{}"); });
    auto c = client_for(server.url());
    struct Case {
        std::string ns, name, text;
    };
    // An empty name would turn the path of one object into that of the whole collection. A ".."
    // would be read as a step up, so that "secrets/.." no longer points at a secret.
    std::vector<Case> cases = {
        {"ns", "", "no name given for secrets"},
        {"", "a", "no namespace given for secrets"},
        {"ns", "..", "invalid name \"..\" for secrets"},
        {"..", "a", "invalid name"},
    };
    for (const auto& tc : cases) {
        auto got = run_until_idle(io, c.get(kinds::secret, tc.ns, tc.name));
        ASSERT_FALSE(got) << tc.name;
        EXPECT_THAT(got.error().text(), HasSubstr(tc.text));
    }
    // The stub would have answered each request with "{}", so an empty record shows that the
    // refusal came from the client.
    EXPECT_TRUE(server.requests().empty());
}

// The same bad CA is met in two ways: create reports it at once, while the constructor cannot
// return an error and leaves it to the call.
TEST_F(KubeStub, unusable_tls_material_fails_every_call_with_its_reason) {
    Config config;
    config.server = "https://127.0.0.1:1";
    config.ca_pem = "garbage";
    EXPECT_FALSE(Client::create(io.get_executor(), config));
    Client c(io.get_executor(), config);
    auto got = run_until_idle(io, c.get(kinds::secret, "ns", "a"));
    ASSERT_FALSE(got);
    // The message names the CA and not a failed connection to port 1, so the real cause is what
    // the caller sees.
    EXPECT_THAT(got.error().text(), HasSubstr("cannot load CA certificates"));
}

// The handler picks a stream by namespace: "bad" breaks off into text that is not JSON, "old" is
// refused with 410, and any other gets an ERROR event.
TEST_F(KubeStub, watch_errors_become_errors_and_unknown_lines_are_refused) {
    TestServer server([](const ServerRequest& req) {
        std::string target(req.target());
        if (target.find("namespaces/bad") != std::string::npos) {
            return chunked_lines(
                200, {R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"5"}}})", "", "not json"});
        }
        // The raw string below needs a delimiter of its own, because the message ends in (7)
        // followed by a quote, which would close a plain one.
        if (target.find("namespaces/old") != std::string::npos) {
            // Some servers refuse an expired version with the answer instead of an ERROR event.
            return text_reply(
                410,
                R"json({"kind":"Status","status":"Failure","message":"too old resource version: 1 (7)","reason":"Expired","code":410})json",
                {{"Content-Type", "application/json"}});
        }
        return chunked_lines(
            200,
            {R"({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"internal error","reason":"InternalError","code":500}})"});
    });
    auto c = client_for(server.url());
    auto outcome = run_until_idle(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto bad = co_await c.watch(kinds::secret, "bad", "4");
        if (!bad) co_return std::vector<std::string>{bad.error().message};
        // The first call yields the event, the second the error for a malformed line.
        for (int i = 0; i < 2; ++i) {
            auto ev = co_await bad->next();
            // Prints the version held by the watch, not the one in the event, to show that it
            // moved from 4 to 5.
            seen.push_back(ev ? (*ev ? "event rv " + bad->resource_version() : "end") : "error: " + ev.error().message);
        }
        auto failing = co_await c.watch(kinds::secret, "other", "4");
        if (!failing) co_return std::vector<std::string>{failing.error().message};
        // An ERROR event comes out as a failed result. Its status 500 is taken from the code in
        // the event, since the HTTP answer itself was 200.
        auto ev = co_await failing->next();
        seen.push_back(ev ? "event" : "error " + std::to_string(ev.error().status) + " " + ev.error().message);
        // Here the watch call itself fails, yet is_gone() must hold, so that callers can treat an
        // expired version like any other.
        auto old = co_await c.watch(kinds::secret, "old", "1");
        seen.push_back(old ? "watching" : (old.error().is_gone() ? "gone: " : "error: ") + old.error().message);
        co_return seen;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"event rv 5", "error: malformed watch event",
                                                 "error 500 internal error", "gone: too old resource version: 1 (7)"}));
}

}  // namespace
}  // namespace platform::kube
