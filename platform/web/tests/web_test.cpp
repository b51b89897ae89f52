/*
 * Tests the web layer at three levels. Query, redirect and cookie cases call the functions
 * directly or pass a request through handle_request with no socket, carrying cookies by hand from
 * one response to the next request. The store cases drive MemorySessionStore with a clock they
 * move themselves, so lifetimes are exact. The server cases talk to a real listener over loopback,
 * mostly through RawServer, and depend on real time-outs and on whether the connection gets
 * closed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>

#include "platform/http/client.hpp"
#include "platform/web/server.hpp"
#include "platform/web/tests/fake_clock.hpp"
#include "platform/web/tests/raw_server.hpp"
#include "testing/support/run.hpp"

namespace {

namespace web = platform::web;
namespace json = boost::json;
using boost::asio::awaitable;
using web::beast_http::field;
using web::beast_http::status;

using platform::web::test_support::RawServer;
using testing_support::run;

// Without a cookie argument the request has no Cookie field at all, like a browser's first visit.
web::Request get(std::string target, std::optional<std::string> cookie = std::nullopt) {
    web::Request req{web::Method::get, target, 11};
    if (cookie) req.set(field::cookie, *cookie);
    return req;
}

// "session=<id>" from a Set-Cookie value.
std::string cookie_pair(const web::Response& res) {
    std::string value(res[field::set_cookie]);
    return value.substr(0, value.find(';'));
}

// The cases fix the edges of the decoding: an empty piece between two ampersands is skipped, a
// name without an equals sign gets an empty value, duplicates stay in order, and a broken escape
// such as %zz or a trailing %4 is kept as it stands.
TEST(Query, is_split_and_decoded_like_a_form) {
    struct Case {
        std::string text;
        web::Query expected;
    };
    std::vector<Case> cases = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=x%20y+z&&c", {{"a", "x y z"}, {"c", ""}}},
        {"k=%3D%26%zz%4", {{"k", "=&%zz%4"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"code=&state=s", {{"code", ""}, {"state", "s"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(web::parse_query(c.text), c.expected) << c.text;
    // With a duplicate name the first value wins; an absent name gives nullopt rather than an
    // empty string.
    EXPECT_EQ(web::query_value(web::parse_query("a=1&a=2"), "a"), "1");
    EXPECT_EQ(web::query_value(web::parse_query("a=1"), "b"), std::nullopt);
}

TEST(Redirect, is_a_bare_307_and_refuses_a_location_that_would_split_the_header) {
    auto ok = web::temporary_redirect("/my");
    EXPECT_EQ(ok.result(), status::temporary_redirect);
    EXPECT_EQ(ok[field::location], "/my");
    EXPECT_TRUE(ok.body().empty());
    // The CR LF would end the Location line and start a header of the caller's making, so the
    // answer must be a 500 with no Location at all.
    auto bad = web::temporary_redirect("/x\r\nSet-Cookie: a=b");
    EXPECT_EQ(bad.result(), status::internal_server_error);
    EXPECT_EQ(bad.count(field::location), 0u);
}

// Routes that each do one session operation, over a store shared by all requests of a test. State
// passes between requests only through that store and the cookie a test chooses to send.
class SessionFlow : public ::testing::Test {
protected:
    SessionFlow() {
        router.add(web::Method::get, "/put", [](web::RequestContext& ctx) -> awaitable<web::Response> {
            auto value = web::query_value(ctx.query, "v").value_or("");
            std::string key = "k";
            auto done = co_await ctx.session.insert(std::move(key), value);
            co_return web::status_only(done ? status::ok : status::internal_server_error);
        });
        router.add(web::Method::get, "/renew", [](web::RequestContext& ctx) -> awaitable<web::Response> {
            std::string key = "user";
            const std::string user = "u";
            auto done = co_await ctx.session.insert_renewing(std::move(key), user);
            co_return web::status_only(done ? status::ok : status::internal_server_error);
        });
        router.add(web::Method::get, "/read", [](web::RequestContext& ctx) -> awaitable<web::Response> {
            std::string key = "k";
            auto value = co_await ctx.session.get<std::string>(std::move(key));
            web::Response res{status::ok, 11};
            res.body() = value && *value ? **value : "<none>";
            co_return res;
        });
        router.add(web::Method::get, "/flush", [](web::RequestContext& ctx) -> awaitable<web::Response> {
            auto done = co_await ctx.session.flush();
            (void)done;
            co_return web::status_only(status::ok);
        });
        router.add(web::Method::get, "/throw", [](web::RequestContext&) -> awaitable<web::Response> {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine,
            // so the exception arises when the handler is awaited and not when it is called.
            throw std::runtime_error("boom");
            co_return web::status_only(status::ok);
        });
    }

    web::Response send(web::Request req) { return run(io, web::handle_request(router, store, cookie, std::move(req))); }

    boost::asio::io_context io;
    web::Router router;
    std::shared_ptr<web::MemorySessionStore> store = std::make_shared<web::MemorySessionStore>();
    web::SessionCookie cookie{"session", true};
};

TEST_F(SessionFlow, a_session_starts_at_the_first_write_with_a_hardened_cookie) {
    // Session::get_json has no id to look up and never touches the cookie change, so no Set-Cookie
    // may appear.
    auto read = send(get("/read"));
    EXPECT_EQ(read.body(), "<none>");
    EXPECT_EQ(read.count(field::set_cookie), 0u) << "reading must not start a session";

    auto put = send(get("/put?v=1"));
    std::string set(put[field::set_cookie]);
    EXPECT_TRUE(set.find("; Path=/; HttpOnly; SameSite=Lax; Secure") != std::string::npos) << set;
    auto id = cookie_pair(put).substr(std::string("session=").size());
    EXPECT_TRUE(web::looks_like_session_id(id));

    EXPECT_EQ(send(get("/read", cookie_pair(put))).body(), "1");
    // The session cookie comes second in the header, so the id has to be picked out from among
    // other cookies. The store gives back the same id, and adopt then leaves the cookie change at
    // none.
    auto again = send(get("/put?v=2", "other=x; " + cookie_pair(put)));
    EXPECT_EQ(again.count(field::set_cookie), 0u) << "a known session keeps its id";
    EXPECT_EQ(send(get("/read", cookie_pair(put))).body(), "2");
}

TEST_F(SessionFlow, an_id_the_store_does_not_know_is_never_adopted) {
    // A well-formed id passes the check on its form and gets as far as the store, which is the
    // case wanted here; the junk value at the end covers the other one.
    const std::string planted = "session=" + web::new_session_id();
    auto put = send(get("/put?v=1", planted));
    ASSERT_EQ(put.count(field::set_cookie), 1u);
    EXPECT_NE(cookie_pair(put), planted);
    // The value went in under the new id only, so the planted id still leads nowhere.
    EXPECT_EQ(send(get("/read", planted)).body(), "<none>");
    // Junk in the cookie never reaches the store.
    EXPECT_EQ(send(get("/read", "session=../../x")).body(), "<none>");
}

TEST_F(SessionFlow, renewing_moves_the_data_under_a_new_id_and_the_old_id_is_worthless) {
    auto put = send(get("/put?v=kept"));
    auto old_cookie = cookie_pair(put);
    // The renew route writes only the key "user", so finding "kept" under the new id shows that
    // the earlier data moved along with it.
    auto renewed = send(get("/renew", old_cookie));
    ASSERT_EQ(renewed.count(field::set_cookie), 1u);
    auto new_cookie = cookie_pair(renewed);
    EXPECT_NE(new_cookie, old_cookie);
    EXPECT_EQ(send(get("/read", new_cookie)).body(), "kept");
    EXPECT_EQ(send(get("/read", old_cookie)).body(), "<none>");
    // One session, not two: the old one is dropped at once and does not wait for its expiry.
    EXPECT_EQ(run(io, store->size()), 1u);
}

TEST_F(SessionFlow, flush_drops_the_data_and_tells_the_browser_to_forget_the_id) {
    auto put = send(get("/put?v=1"));
    auto flushed = send(get("/flush", cookie_pair(put)));
    std::string set(flushed[field::set_cookie]);
    // An empty value together with Max-Age=0 makes a browser delete the cookie.
    EXPECT_TRUE(set.starts_with("session=;")) << set;
    EXPECT_TRUE(set.find("Max-Age=0") != std::string::npos) << set;
    EXPECT_EQ(send(get("/read", cookie_pair(put))).body(), "<none>");
    // The data is gone from the store as well, so sending the old cookie again, as the line above
    // does, finds nothing.
    EXPECT_EQ(run(io, store->size()), 0u);
}

TEST(SessionCookie, over_https_is_a_host_cookie_and_a_plain_named_cookie_is_not_read) {
    boost::asio::io_context io;
    auto store = std::make_shared<web::MemorySessionStore>();
    web::Router router;
    router.add(web::Method::get, "/put", [](web::RequestContext& ctx) -> awaitable<web::Response> {
        std::string key = "k";
        auto done = co_await ctx.session.insert(std::move(key), std::string("v"));
        co_return web::status_only(done ? status::ok : status::internal_server_error);
    });
    router.add(web::Method::get, "/read", [](web::RequestContext& ctx) -> awaitable<web::Response> {
        std::string key = "k";
        auto value = co_await ctx.session.get<std::string>(std::move(key));
        // The status alone tells whether the session was found: 200 with the value present, 404
        // without it.
        co_return web::status_only(value && *value ? status::ok : status::not_found);
    });
    const auto https = web::SessionCookie::for_service(true);
    auto put = run(io, web::handle_request(router, store, https, get("/put")));
    std::string set(put[field::set_cookie]);
    // Browsers accept a cookie with the __Host- prefix only if it is Secure, has Path=/ and
    // carries no Domain, so the next checks belong to the name: losing one of these attributes
    // would make browsers reject the cookie.
    EXPECT_TRUE(set.starts_with("__Host-session=")) << set;
    EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Lax; Secure")) << set;
    EXPECT_EQ(set.find("Domain"), std::string::npos) << set;
    std::string id = cookie_pair(put).substr(std::string("__Host-session=").size());
    // This request and the next carry the same valid id and differ only in the cookie's name, so
    // the 404 that follows can come only from the name.
    EXPECT_EQ(run(io, web::handle_request(router, store, https, get("/read", "__Host-session=" + id))).result(),
              status::ok);
    // A cookie a sibling subdomain or a plain-http page could have set goes unread.
    EXPECT_EQ(run(io, web::handle_request(router, store, https, get("/read", "session=" + id))).result(),
              status::not_found);

    // Without https the prefix cannot be used, because it requires Secure; the cookie falls back
    // to the plain name.
    const auto plain = web::SessionCookie::for_service(false);
    auto local = run(io, web::handle_request(router, store, plain, get("/put")));
    std::string local_set(local[field::set_cookie]);
    EXPECT_TRUE(local_set.starts_with("session=")) << local_set;
    EXPECT_EQ(local_set.find("Secure"), std::string::npos) << local_set;
}

TEST_F(SessionFlow, unknown_paths_wrong_methods_and_throwing_handlers_get_their_status) {
    EXPECT_EQ(send(get("/nowhere")).result(), status::not_found);
    // The path exists but has only a GET handler, which must give 405 and not the 404 of an
    // unknown path.
    web::Request post{web::Method::post, "/read", 11};
    EXPECT_EQ(send(post).result(), status::method_not_allowed);
    EXPECT_EQ(send(get("/throw")).result(), status::internal_server_error);
}

using platform::web::test_support::FakeClock;

TEST(MemorySessionStore, pending_sessions_live_from_their_last_write_and_signed_in_ones_while_in_use) {
    boost::asio::io_context io;
    FakeClock time;
    // Pending sessions get 600 s and signed-in ones 1000 s, so a tenth of the idle time is 100 s.
    const web::SessionLifetimes lifetimes{std::chrono::seconds(600), std::chrono::seconds(1000)};
    web::MemorySessionStore store({.lifetimes = lifetimes, .max_sessions = 10, .clock = time.clock()});
    // The arrow reaches through the expected to the optional inside, so this asks whether the
    // value exists. For a missing session the store gives an empty optional, not an error.
    auto has = [&](const std::string& id) { return run(io, store.get(id, "k"))->has_value(); };

    auto pending = *run(io, store.insert(std::nullopt, {{"k", "v"}}));
    time.advance(std::chrono::seconds(599));
    EXPECT_TRUE(has(pending));
    EXPECT_TRUE(has(pending)) << "a read does not end it";
    // Now exactly 600 s after the write: expiry equals now, which already counts as expired. The
    // two reads at 599 s did not move it.
    time.advance(std::chrono::seconds(1));
    EXPECT_FALSE(has(pending)) << "gone at its pending lifetime, reads or not";

    auto user = *run(io, store.insert_renewing(std::nullopt, "k", json::value("u")));
    // 950 s remain, which is not below the 900 s threshold, so this read leaves the expiry at 1000
    // s.
    time.advance(std::chrono::seconds(50));
    EXPECT_TRUE(has(user)) << "a use within the first tenth does not move the expiry";
    // 1000 s in all. Had the read at 50 s pushed the expiry, the session would live on to 1050 s
    // and the check would fail.
    time.advance(std::chrono::seconds(950));
    EXPECT_FALSE(has(user)) << "so it ends idle time after the last push";

    auto busy = *run(io, store.insert_renewing(std::nullopt, "k", json::value("u")));
    for (int i = 0; i < 5; ++i) {
        // Each round leaves 100 s of the 1000, well below 900, so each read sets a fresh 1000 s.
        // After five rounds the session is 4500 s old, far beyond a single idle time.
        time.advance(std::chrono::seconds(900));
        EXPECT_TRUE(has(busy)) << "used every 900 s, it lives on (" << i << ")";
    }
    time.advance(std::chrono::seconds(1000));
    EXPECT_FALSE(has(busy));
}

TEST(MemorySessionStore, when_full_a_new_visitor_takes_the_place_of_the_oldest_pending_session) {
    boost::asio::io_context io;
    FakeClock time;
    web::MemorySessionStore store({.lifetimes = {}, .max_sessions = 4, .clock = time.clock()});
    auto user = *run(io, store.insert_renewing(std::nullopt, "user", json::value("alice")));
    std::vector<std::string> visitors;
    for (int i = 0; i < 3; ++i) {
        visitors.push_back(*run(io, store.insert(std::nullopt, {{"oidc_state", i}})));
        // Distinct expiries make the order certain. With equal ones the random ids would decide
        // which session counts as oldest.
        time.advance(std::chrono::seconds(1));
    }
    // Touching the first visitor again makes the second the oldest.
    ASSERT_EQ(run(io, store.insert(visitors[0], {{"oidc_nonce", 0}})), visitors[0]);
    // With the user and three visitors the store is full. Counted from the first insert, the
    // visitors now expire at 603, 601 and 602 s, as the touch moved the first from 600, so the
    // second one goes.
    auto newcomer = run(io, store.insert(std::nullopt, {{"oidc_state", 3}}));
    ASSERT_TRUE(newcomer) << newcomer.error().message;
    EXPECT_TRUE(run(io, store.snapshot(visitors[0])));
    EXPECT_FALSE(run(io, store.snapshot(visitors[1]))) << "the oldest pending session made room";
    EXPECT_TRUE(run(io, store.snapshot(visitors[2])));

    // A flood of anonymous visitors: every one gets a session, the signed-in user keeps hers.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(run(io, store.insert(std::nullopt, {{"oidc_state", i}}))) << i;
    // The clock stands still during the flood, so nothing expires; the bound holds only because
    // each newcomer displaces a pending session. What is left is the user and three visitors.
    EXPECT_EQ(run(io, store.size()), 4u);
    EXPECT_EQ(*run(io, store.get(user, "user")), json::value("alice"));

    // Only signed-in sessions left: nothing may be pushed out, so a new one is refused.
    web::MemorySessionStore users({.lifetimes = {}, .max_sessions = 2, .clock = time.clock()});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(io, users.insert_renewing(std::nullopt, "user", json::value(i))));
    // Both places belong to signed-in sessions, so the pending set is empty and create has nothing
    // to displace.
    auto refused = run(io, users.insert(std::nullopt, {{"oidc_state", 1}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "session store is full");
}

// Server and client share one io_context and no thread is started, so the server makes progress
// only while run drives the client's request.
TEST(Server, serves_requests_and_refuses_an_oversized_body_with_413) {
    boost::asio::io_context io;
    web::Router router;
    router.add(web::Method::post, "/echo", [](web::RequestContext& ctx) -> awaitable<web::Response> {
        web::Response res{status::ok, 11};
        res.body() = ctx.request.body();
        co_return res;
    });
    web::ServerOptions options;
    // Between the two bodies sent below: 5 bytes pass, 100 do not.
    options.body_limit = 16;
    auto server = web::Server::bind(io.get_executor(), "127.0.0.1", 0, std::move(router),
                                    std::make_shared<web::MemorySessionStore>(), options);
    ASSERT_TRUE(server) << server.error().message;
    server->start();
    auto client = platform::http::Client::create(io.get_executor());
    ASSERT_TRUE(client);
    std::string base = "http://127.0.0.1:" + std::to_string(server->port());

    // A coroutine lambda that captures by reference: the named object must outlive each call,
    // because the coroutine reaches base and client through it. The body is taken by value and so
    // lives in the coroutine's own frame.
    auto exchange = [&](std::string body) -> awaitable<std::expected<platform::http::Response, platform::http::Error>> {
        platform::http::Request req;
        req.method = "POST";
        req.url = base + "/echo";
        req.body = std::move(body);
        co_return co_await client->send(std::move(req));
    };
    auto small = run(io, exchange("hello"));
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->status, 200);
    EXPECT_EQ(small->body, "hello");
    auto big = run(io, exchange(std::string(100, 'x')));
    // The exchange itself must succeed: the client has to receive the 413 as a response and not
    // see a broken connection.
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->status, 413);

    server->stop();
    // Waits up to 5 s for the connections to end after the stop; a connection left hanging makes
    // this fail.
    EXPECT_TRUE(run(io, server->wait_idle(std::chrono::seconds(5))));
}

TEST(Server, over_large_requests_get_414_431_or_413_before_the_close) {
    web::ServerOptions options;
    // The three limits differ enough for a case to break the one it aims at. A request line of
    // 10000 characters exceeds the header limit too and must still get 414, not 431. In the
    // chunked case the size "10" is hexadecimal, so the first chunk fills the 16 bytes exactly and
    // the second goes over.
    options.request_line_limit = 1024;
    options.header_limit = 4096;
    options.body_limit = 16;
    RawServer s(options);
    struct Case {
        std::string name;
        std::string request;
        std::string status_line;
    };
    const std::string fields = "Host: x\r\n";
    std::vector<Case> cases = {
        {"request line past its limit", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n" + fields + "\r\n",
         "HTTP/1.1 414"},
        {"request line past the header limit", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + fields + "\r\n",
         "HTTP/1.1 414"},
        {"header fields past their limit",
         "GET / HTTP/1.1\r\n" + fields + "X-Big: " + std::string(6000, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"declared body past its limit",
         "POST / HTTP/1.1\r\n" + fields + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'c'), "HTTP/1.1 413"},
        {"chunked body past its limit",
         "POST / HTTP/1.1\r\n" + fields + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'd') +
             "\r\n10\r\n" + std::string(16, 'd') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413"},
        {"within every limit", "POST / HTTP/1.1\r\n" + fields + "Content-Length: 4\r\nConnection: close\r\n\r\nabcd",
         "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        int fd = s.connect();
        // The server may answer and close before it has read everything. send_all then just
        // returns, and the answer is judged by what read_all collects.
        RawServer::send_all(fd, c.request);
        bool closed = false;
        std::string answer = RawServer::read_all(fd, &closed);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 80);
        // True only for a real close or a reset, not when the read limit runs out. The last case
        // is closed because it asks for it with Connection: close.
        EXPECT_TRUE(closed) << c.name;
        ::close(fd);
    }
}

TEST(Server, a_connection_slow_with_its_headers_or_idle_between_requests_is_closed) {
    web::ServerOptions options;
    options.header_timeout = std::chrono::milliseconds(200);
    options.idle_timeout = std::chrono::milliseconds(300);
    RawServer s(options);
    struct Case {
        std::string name;
        std::string sent;
        std::string answer_starts;
    };
    std::vector<Case> cases = {
        {"nothing sent", "", ""},
        {"headers never finished", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", ""},
        {"idle after a kept-alive request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        // Far longer than the time-outs; a server that never closes fails here.
        int fd = s.connect(std::chrono::seconds(10));
        // For the empty case this sends nothing, so the connection stays silent from the start.
        RawServer::send_all(fd, c.sent);
        bool closed = false;
        std::string answer = RawServer::read_all(fd, &closed);
        EXPECT_TRUE(closed) << c.name;
        // An empty expectation matches any answer, so the first two cases really test only the
        // close; the third also needs its 200 before the idle time-out ends the connection.
        EXPECT_TRUE(answer.starts_with(c.answer_starts)) << c.name << ": " << answer.substr(0, 80);
        ::close(fd);
    }
}

TEST(Server, connections_beyond_the_cap_wait_and_are_served_when_one_ends) {
    web::ServerOptions options;
    options.max_connections = 2;
    RawServer s(options);
    // These two send nothing and merely occupy the two places.
    int idle1 = s.connect();
    int idle2 = s.connect();
    // connect returns once the kernel has completed the handshake, which can be before the server
    // has accepted. The loop polls for up to 200 times 10 ms, about 2 s.
    for (int i = 0; i < 200 && s.server->open_connections() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(s.server->open_connections(), 2u);
    // This connect succeeds although the cap is reached, because the kernel queues the connection
    // for the listener. The short read limit keeps the wait for the expected silence to 300 ms.
    int waiting = s.connect(std::chrono::milliseconds(300));
    RawServer::send_all(waiting, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(RawServer::read_response(waiting), "") << "not served while the cap is reached";
    EXPECT_EQ(s.server->open_connections(), 2u);
    ::close(idle1);
    // The request sent earlier is still waiting in the socket, so nothing is sent again. Only the
    // patience grows, now that a place is free; idle2 still holds the other one.
    RawServer::set_read_limit(waiting, std::chrono::seconds(5));
    EXPECT_TRUE(RawServer::read_response(waiting).starts_with("HTTP/1.1 200"));
    ::close(idle2);
    ::close(waiting);
}

}  // namespace
