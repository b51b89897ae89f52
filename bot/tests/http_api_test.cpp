/*
 * Runs Lua scripts that call http:get against local test servers, then checks what the script
 * received, which requests arrived and what the rate limiter recorded. Fixture ties a harness, an
 * HTTP client and a limiter together, and fetch_into writes the Lua that leaves a body or an error
 * text in a global. Apart from the slow-answer test, scripts set done last and run_until_set waits
 * for it. The test shares the limiter, so it can count the recorded times or move them back, but
 * it must let go of the guard before a script fetches again.
 */
#include <thread>

#include <gtest/gtest.h>

#include "bot/src/lua/api/http.hpp"
#include "bot/tests/harness.hpp"
#include "platform/http/tests/test_server.hpp"

namespace {

namespace asio = boost::asio;
using bot_test::ScriptHarness;
using platform::http::test_support::Reply;
using platform::http::test_support::ServerRequest;
using platform::http::test_support::TestServer;
using platform::http::test_support::text_reply;
using namespace std::chrono_literals;

// The test servers listen on loopback, which scripts may reach only with the setting.
bot::HttpApiOptions loopback_allowed(std::chrono::milliseconds timeout = 10000ms) {
    return bot::HttpApiOptions{.timeout = timeout, .allow_private_addresses = true};
}

// The limiter is made before the harness and outlives it, so a test can inspect it between runs of
// the script. The lambda may capture by reference since the harness calls it during construction.
struct Fixture {
    explicit Fixture(bot::HttpApiOptions options = loopback_allowed(), bot::RuntimeOptions limits = {})
        : limiter(bot::make_rate_limiter()) {
        h.emplace(
            ScriptHarness::OnIo{},
            [&](asio::any_io_executor ex) {
                return std::vector<bot::HostInstaller>{
                    bot::http_api_installer(platform::http::Client::create(ex).value(), limiter, options)};
            },
            limits);
    }
    // 999 stands for a limiter that is locked at that moment: no test expects that count, so the
    // comparison fails instead of waiting.
    std::size_t recorded() {
        auto guard = limiter->try_lock();
        return guard ? (*guard)->requests.size() : 999;
    }
    bot::SharedRateLimiter limiter;
    std::optional<ScriptHarness> h;
};

// Sets the global `name` to the fetch's body, or to "error: " and the error text.
std::string fetch_into(const std::string& name, const std::string& url) {
    // For "r1" and "u" this gives: do local fetched, v = pcall(http.get, http, 'u'); r1 = fetched
    // and v or ('error: ' .. v); r1_type = type(v) end. An empty body still counts as fetched
    // because "" is true in Lua. The do block keeps the locals of several fetches in one chunk
    // apart. The URL stands between single quotes, so it must hold no quote or backslash.
    return "do local fetched, v = pcall(http.get, http, '" + url + "'); " + name +
           " = fetched and v or ('error: ' .. v); " + name + "_type = type(v) end";
}

TEST(HttpApiTest, the_body_comes_back_as_text_whatever_the_status_and_nothing_is_added_to_the_request) {
    TestServer server([](const ServerRequest& req) {
        if (req.target() == "/missing") return text_reply(404, "no such page");
        if (req.target() == "/broken") return text_reply(500, "it broke");
        if (req.target() == "/empty") return text_reply(200, "");
        // The byte 0xff cannot occur in UTF-8, so it shows that the body is passed on as raw
        // bytes.
        return text_reply(200, "hello \xff bytes");
    });
    Fixture f;
    const std::string base = server.url();
    f.h->start(fetch_into("page", base + "/page?q=1%202") + "; " + fetch_into("missing", base + "/missing") + "; " +
               fetch_into("broken", base + "/broken") + "; " + fetch_into("empty", base + "/empty") + "; done = true");
    ASSERT_TRUE(f.h->run_until_set("done"));
    EXPECT_EQ(f.h->global("page"), "hello \xff bytes");
    EXPECT_EQ(f.h->global("missing"), "no such page");
    EXPECT_EQ(f.h->global("broken"), "it broke");
    EXPECT_EQ(f.h->global("empty"), "");
    EXPECT_EQ(f.h->global("empty_type"), "string");
    auto requests = server.requests();
    // http:get holds the script until its answer is in, so the requests arrive in script order and
    // the first is /page.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method(), boost::beast::http::verb::get);
    EXPECT_EQ(requests[0].target(), "/page?q=1%202");
    EXPECT_TRUE(requests[0].body().empty());
}

TEST(HttpApiTest, the_eleventh_fetch_within_a_minute_is_refused_unsent_and_failed_fetches_count_too) {
    TestServer server([](const ServerRequest&) { return text_reply(200, "ok"); });
    Fixture f;
    const std::string base = server.url();
    // The same URL is parsed here to get the exact error text that r5 must carry.
    auto unusable = platform::http::parse_endpoint("ftp://example.com/");
    ASSERT_FALSE(unusable);
    std::string script;
    for (int i = 1; i <= 4; ++i) script += fetch_into("r" + std::to_string(i), base + "/") + "\n";
    script += fetch_into("r5", "ftp://example.com/") + "\n";   // fails after passing the limiter
    script += fetch_into("r6", "http://127.0.0.1:1/") + "\n";  // nothing listens there
    for (int i = 7; i <= 11; ++i) script += fetch_into("r" + std::to_string(i), base + "/") + "\n";
    script += "function retry() " + fetch_into("r12", base + "/") + "; retried = true end\n";
    script += "done = true";
    f.h->start(script);
    ASSERT_TRUE(f.h->run_until_set("done"));
    // The limit is ten a minute: r1 to r10 use it up, r5 and r6 included, and r11 is refused.
    // Eight requests reach the server, and the limiter holds ten times because the refused fetch
    // is not recorded.
    for (int i : {1, 2, 3, 4, 7, 8, 9, 10}) EXPECT_EQ(f.h->global(("r" + std::to_string(i)).c_str()), "ok") << i;
    EXPECT_EQ(f.h->global("r5"), "error: http request failed: " + unusable.error().text());
    EXPECT_TRUE(f.h->global("r6").starts_with("error: http request failed: ")) << f.h->global("r6");
    EXPECT_GT(f.h->global("r6").size(), std::string("error: http request failed: ").size());
    EXPECT_EQ(f.h->global("r11"), "error: http rate limit exceeded (10 req/min)");
    EXPECT_EQ(server.requests().size(), 8u);
    EXPECT_EQ(f.recorded(), 10u);

    // Once the first fetch is a minute old, the next one goes out again.
    {
        // Moving the oldest time back by 60 s replaces a real wait and frees one place. The block
        // releases the guard before retry needs the limiter.
        auto guard = f.limiter->try_lock();
        ASSERT_TRUE(guard);
        (*guard)->requests.front() -= 60s;
    }
    f.h->fire("retry");
    ASSERT_TRUE(f.h->run_until_set("retried"));
    EXPECT_EQ(f.h->global("r12"), "ok");
    EXPECT_EQ(server.requests().size(), 9u);
}

TEST(HttpApiTest, a_slow_answer_does_not_hold_the_limiter_so_another_holders_fetch_goes_through_meanwhile) {
    TestServer server([](const ServerRequest& req) {
        // With up to 100 ms gone in start, this answer is still about 1400 ms away when the clock
        // starts, so a fast fetch that had to wait for it would miss the 1200 ms limit.
        if (req.target() == "/slow") std::this_thread::sleep_for(1500ms);
        return text_reply(200, std::string(req.target()));
    });
    auto limiter = bot::make_rate_limiter();
    const bot::HttpApiOptions options = loopback_allowed();
    // Two HttpApi objects over one limiter, as two bots sharing it would have.
    ScriptHarness h(ScriptHarness::OnIo{}, [&](asio::any_io_executor ex) {
        auto client = platform::http::Client::create(ex).value();
        auto first = bot::http_api_installer(client, limiter, options);
        auto second = bot::http_api_installer(client, limiter, options);
        bot::HostInstaller both = [first,
                                   second](platform::lua::State& state) -> std::expected<void, platform::lua::Error> {
            // Both installers set the global http, so the first object is renamed to other_http
            // before the second takes its place. A failed step is returned at once and ends the
            // installation.
            if (auto done = first(state); !done) return done;
            if (auto moved = state.protect([](lua_State* L) {
                    lua_getglobal(L, "http");
                    lua_setglobal(L, "other_http");
                });
                !moved)
                return moved;
            return second(state);
        };
        return std::vector<bot::HostInstaller>{both};
    });
    const std::string base = server.url();
    h.start("function fast() quick = other_http:get('" + base + "/fast') end; slow = http:get('" + base + "/slow')",
            100ms);
    h.fire("fast");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200 && h.global("quick") != "/fast"; ++i) h.io.run_for(5ms);
    EXPECT_EQ(h.global("quick"), "/fast");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
    EXPECT_EQ(h.global("slow"), "nil");  // still waiting for its answer
    for (int i = 0; i < 400 && h.global("slow") != "/slow"; ++i) h.io.run_for(5ms);
    EXPECT_EQ(h.global("slow"), "/slow");
    auto guard = limiter->try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->requests.size(), 2u);  // one budget for both
}

TEST(HttpApiTest, no_answer_within_the_time_limit_or_a_body_cut_short_fail_with_their_texts) {
    TestServer server([](const ServerRequest& req) {
        if (req.target() == "/hang") return Reply{.hang = true};
        // The header promises 100 bytes, but ten follow before the connection closes. The headers
        // did arrive, so the failure belongs to reading the body and has the other prefix.
        Reply cut{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"}};
        cut.close = true;
        return cut;
    });
    Fixture f(loopback_allowed(300ms));
    const std::string base = server.url();
    f.h->start(fetch_into("hung", base + "/hang") + "; " + fetch_into("cut", base + "/cut") + "; done = true");
    ASSERT_TRUE(f.h->run_until_set("done", 5s));
    EXPECT_TRUE(f.h->global("hung").starts_with("error: http request failed: ")) << f.h->global("hung");
    EXPECT_NE(f.h->global("hung").find("timed out"), std::string::npos) << f.h->global("hung");
    EXPECT_TRUE(f.h->global("cut").starts_with("error: http read body failed: ")) << f.h->global("cut");
    EXPECT_GT(f.h->global("cut").size(), std::string("error: http read body failed: ").size());
}

TEST(HttpApiTest, an_argument_that_is_not_text_fails_before_the_limiter_and_does_not_count) {
    Fixture f;
    // pcall passes http as the self, which the error text leaves out of its count, so the URL is
    // argument #1.
    f.h->start(
        "local _, a = pcall(http.get, http); local _, b = pcall(http.get, http, {}); errors = a .. ' | ' .. b; done = "
        "true");
    ASSERT_TRUE(f.h->run_until_set("done"));
    EXPECT_EQ(f.h->global("errors"),
              "bad argument #1 to 'get' (string expected, got no value) | "
              "bad argument #1 to 'get' (string expected, got table)");
    EXPECT_EQ(f.recorded(), 0u);
}

TEST(HttpApiTest, without_the_setting_a_fetch_of_an_internal_address_is_refused_naming_it_and_nothing_is_sent) {
    TestServer server([](const ServerRequest&) { return text_reply(200, "internal"); });
    Fixture f(bot::HttpApiOptions{});
    f.h->start(fetch_into("literal", server.url() + "/") + "; " + fetch_into("named", server.url("localhost") + "/") +
               "; " + fetch_into("metadata", "http://169.254.169.254/latest/meta-data/") + "; done = true");
    ASSERT_TRUE(f.h->run_until_set("done"));
    EXPECT_EQ(f.h->global("literal"), "error: http request failed: refused to connect to 127.0.0.1 (loopback address)");
    EXPECT_TRUE(f.h->global("named").starts_with("error: http request failed: refused to connect to "))
        << f.h->global("named");
    EXPECT_NE(f.h->global("named").find("(loopback address)"), std::string::npos) << f.h->global("named");
    EXPECT_EQ(f.h->global("metadata"),
              "error: http request failed: refused to connect to 169.254.169.254 (link-local address)");
    // Connections are counted, not requests: the refusal has to come before a connection is
    // opened.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpApiTest, a_body_larger_than_the_memory_left_to_the_bot_fails_naming_the_limit_and_gives_its_bytes_back) {
    TestServer server([](const ServerRequest& req) {
        return text_reply(200, std::string(req.target() == "/big" ? 3 * 1024 * 1024 : 100 * 1024, 'b'));
    });
    bot::RuntimeOptions limits;
    // 2 MiB is 2097152 bytes, the number in the error. The 3 MiB body exceeds it, while 100 * 1024
    // = 102400 bytes fit; the last check shows that neither fetch keeps bytes reserved.
    limits.memory_limit_bytes = 2 * 1024 * 1024;
    Fixture f(loopback_allowed(), limits);
    f.h->start(fetch_into("big", server.url() + "/big") + "; " + fetch_into("small", server.url() + "/small") +
               "; small = #small; done = true");
    ASSERT_TRUE(f.h->run_until_set("done"));
    EXPECT_EQ(f.h->global("big"),
              "error: http read body failed: response body larger than the bot's memory limit of 2097152 bytes");
    EXPECT_EQ(f.h->global("small"), "102400");
    EXPECT_EQ(f.h->runtime->state().memory_account()->host_bytes(), 0u);
}

}  // namespace
