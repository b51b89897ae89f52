#include "platform/http/client.hpp"
#include "testing/support/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/tests/test_server.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using namespace platform::http::test_support;

using testing_support::run_until_idle;

// The io_context is a fixture member, so it outlives the clients, streams and servers that the
// test bodies create as locals.
struct Fixture : ::testing::Test {
    asio::io_context io;

    Client client(ClientOptions options = {}) {
        auto made = Client::create(io.get_executor(), std::move(options));
        // GoogleTest evaluates the streamed operands only when the check fails, so error() is not
        // called on a success value here or in the similar checks below.
        EXPECT_TRUE(made.has_value()) << made.error().message;
        return *made;
    }

    // Sends a request that keeps the default method, GET, and returns its outcome as a value, so
    // callers can check successes and failures alike. The 5s default keeps a stuck exchange from
    // blocking the test for long.
    std::expected<Response, Error> get(const Client& c, std::string url, std::chrono::milliseconds timeout = 5s) {
        Request r;
        r.url = std::move(url);
        r.timeout = timeout;
        return run_until_idle(io, c.send(std::move(r)));
    }
};

using HttpClient = Fixture;

// Accepted rows are compared field by field. Refused rows check just the error, so their other
// columns stay empty and are not read.
TEST(HttpEndpoint, parse_endpoint_splits_urls_and_refuses_unusable_ones) {
    struct Case {
        std::string url;
        bool ok;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    // In the second row the scheme and host come out in lower case, the port 443 follows from
    // https, and "#frag" is dropped because a fragment is not sent to a server. A query without a
    // path gets a "/" in front: "?q=1" becomes "/?q=1". Ports must lie in 1 to 65535, so 0 and
    // 65536 mark both edges, and "80x" shows that trailing characters are not ignored.
    std::vector<Case> cases = {
        {"http://example.org", true, false, "example.org", 80, "/"},
        {"HTTPS://Example.ORG/a/b?c=d#frag", true, true, "example.org", 443, "/a/b?c=d"},
        {"https://10.0.0.1:6443/api", true, true, "10.0.0.1", 6443, "/api"},
        {"http://[::1]:8080?q=1", true, false, "::1", 8080, "/?q=1"},
        // blanks are encoded and line breaks dropped, so no header can be smuggled in
        {"http://host/a b", true, false, "host", 80, "/a%20b"},
        {"http://host/a\r\nX-Injected: 1", true, false, "host", 80, "/aX-Injected:%201"},
        {"http://ex\xc3\xa4mple.org/", true, false, "xn--exmple-cua.org", 80, "/"},
        {"ftp://example.org/", false, {}, {}, {}, {}},
        {"example.org/path", false, {}, {}, {}, {}},
        {"http://host:0/", false, {}, {}, {}, {}},
        {"http://host:65536/", false, {}, {}, {}, {}},
        {"http://host:80x/", false, {}, {}, {}, {}},
        {"http://user:pw@host/", false, {}, {}, {}, {}},
        {"http://[::1/", false, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto ep = parse_endpoint(c.url);
        // This has to be an ASSERT: the lines below read ep->host or ep.error(), which is valid
        // only if the outcome matches the row.
        ASSERT_EQ(ep.has_value(), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(ep.error().kind, ErrorKind::invalid_url) << c.url;
            EXPECT_THAT(ep.error().message, StartsWith("invalid URL: ")) << c.url;
            continue;
        }
        EXPECT_EQ(ep->tls, c.tls) << c.url;
        EXPECT_EQ(ep->host, c.host) << c.url;
        EXPECT_EQ(ep->port, c.port) << c.url;
        EXPECT_EQ(ep->target, c.target) << c.url;
    }
}

// Two requests to the same origin check the request as the server saw it, and that the second one
// travels over the first one's connection.
TEST_F(HttpClient, sends_the_request_and_reuses_the_connection) {
    TestServer server([](const ServerRequest& req) {
        // The reply echoes method, target and body, so the body the client gets back proves what
        // was sent.
        return text_reply(
            201, "got " + std::string(req.method_string()) + " " + std::string(req.target()) + " " + req.body(),
            {{"X-Answer", "yes"}});
    });
    auto c = client();
    Request r;
    r.method = "POST";
    r.url = server.url() + "/things?x=1";
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    r.body = "{}";
    auto first = run_until_idle(io, c.send(r));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ(first->body, "got POST /things?x=1 {}");
    // The server sent "X-Answer"; the lower-case lookup shows that header names match regardless
    // of case.
    EXPECT_EQ(first->header("x-answer"), "yes");

    auto second = get(c, server.url() + "/again");
    ASSERT_TRUE(second) << second.error().message;
    // The trailing blank is the separator before the echoed body, which is empty for this GET.
    EXPECT_EQ(second->body, "got GET /again ");
    // One connection for two requests is the proof of reuse; without the pool the count would be
    // 2.
    EXPECT_EQ(server.connections(), 1);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // These headers were not all set by the test. Host carries the port because it is not the
    // default one, and Content-Length is 2 for the body "{}".
    EXPECT_EQ(seen[0][boost::beast::http::field::host], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0][boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(seen[0][boost::beast::http::field::content_length], "2");
    EXPECT_FALSE(seen[0][boost::beast::http::field::user_agent].empty());
}

TEST_F(HttpClient, a_pooled_connection_the_server_closed_is_replaced) {
    // The server closes after each answer without saying so; the client must not
    // fail the next request on the dead pooled connection.
    TestServer server([](const ServerRequest&) {
        auto reply = text_reply(200, "ok");
        // text_reply writes no Connection header, so nothing in the answer tells the client that
        // the socket is about to go away.
        reply.close = true;
        return reply;
    });
    auto c = client();
    // The first round opens a fresh connection; the second and third are the ones that can meet a
    // dead one in the pool.
    for (int i = 0; i < 3; ++i) {
        auto res = get(c, server.url() + "/");
        ASSERT_TRUE(res) << i << ": " << res.error().message;
        EXPECT_EQ(res->body, "ok");
    }
    // Each answer ended its connection, so three successful requests need three connections.
    EXPECT_EQ(server.connections(), 3);
}

// Each row provokes a different failure and expects it as an error value with its own kind, not as
// an exception.
TEST_F(HttpClient, transport_failures_are_values_with_clear_texts) {
    auto c = client();
    std::uint16_t closed_port;
    {
        // The server lives just long enough to be given a port by the system. Leaving the block
        // stops it, so nothing listens on that port and a connect is refused.
        TestServer gone([](const ServerRequest&) { return text_reply(200, ""); });
        closed_port = gone.port();
    }
    // The server reads the request but sends no byte, so the client's own timeout has to end the
    // exchange.
    TestServer silent([](const ServerRequest&) { return Reply{.hang = true}; });
    TestServer garbage([](const ServerRequest&) { return Reply{.parts = {"SMTP ready\r\n\r\n"}, .close = true}; });
    // The head announces 10 body bytes but 3 arrive before the close, so the answer is valid HTTP
    // that ends too early. That makes it an io error, not a protocol error.
    TestServer cut([](const ServerRequest&) {
        return Reply{.parts = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, .close = true};
    });

    struct Case {
        std::string name;
        std::string url;
        ErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", ErrorKind::connect,
         "connection refused (127.0.0.1:" + std::to_string(closed_port) + ")"},
        {"no answer", silent.url() + "/", ErrorKind::timeout, "timed out"},
        {"not http", garbage.url() + "/", ErrorKind::protocol, "malformed HTTP answer"},
        {"cut body", cut.url() + "/", ErrorKind::io, "connection closed by the server"},
        {"bad url", "gopher://x/", ErrorKind::invalid_url, "invalid URL: unsupported scheme \"gopher\""},
    };
    for (const auto& tc : cases) {
        // The silent server would use up the whole timeout, so that row gets 300ms. The others
        // keep 5s, so that a slow machine does not turn their error into a timeout.
        auto res = get(c, tc.url, tc.kind == ErrorKind::timeout ? 300ms : 5s);
        ASSERT_FALSE(res) << tc.name;
        EXPECT_EQ(res.error().kind, tc.kind) << tc.name << ": " << res.error().message;
        EXPECT_THAT(res.error().message, HasSubstr(tc.text)) << tc.name;
    }
}

// The limit is inclusive: a 5000-byte body fails with a limit of 4096 and passes with exactly
// 5000.
TEST_F(HttpClient, body_above_the_limit_is_refused) {
    TestServer server([](const ServerRequest&) { return text_reply(200, std::string(5000, 'x')); });
    auto c = client();
    Request r;
    r.url = server.url() + "/";
    r.body_limit = 4096;
    auto res = run_until_idle(io, c.send(r));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::too_large);
    r.body_limit = 5000;
    EXPECT_TRUE(run_until_idle(io, c.send(r)));

    // Taken piece by piece, the body is held to the same limit.
    r.body_limit = 4096;
    // The lambda captures by reference and is called at once. Its closure is a temporary that
    // lives until the full expression ends, so the captures stay valid while run_until_idle drives
    // the coroutine. Storing the awaitable and running it in a later statement would leave them
    // dangling.
    auto pieces = run_until_idle(io, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await c.open(r);
        if (!stream) co_return "open: " + stream.error().message;
        std::size_t total = 0;
        for (;;) {
            // The result has two levels: an empty outer value is a failure, while a present outer
            // value holding an empty inner one is the normal end of the body.
            auto piece = co_await stream->next_chunk();
            if (!piece) co_return "error: " + piece.error().message;
            if (!*piece) co_return "read " + std::to_string(total);
            total += (*piece)->size();
        }
    }());
    // Had the limit not been applied to the stream, the coroutine would have returned "read 5000".
    EXPECT_EQ(pieces, "error: response body larger than the limit of 4096 bytes");
}

TEST_F(HttpClient, streams_a_chunked_body_line_by_line) {
    TestServer server([](const ServerRequest&) {
        Reply reply;
        // The pause between parts lets them reach the client in separate reads, so lines have to
        // be put together across reads.
        reply.gap = 10ms;
        // Chunk sizes are hexadecimal and count the line endings inside the data: 5 covers
        // "ond\r\n", and a, which is 10, covers "third\nlast". Changing a text means changing its
        // size too.
        reply.parts = {
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            "6\r\nfirst\n\r\n",
            // one line split over two chunks, and a CRLF line ending
            "3\r\nsec\r\n",
            "5\r\nond\r\n\r\n",
            // two lines in one chunk, the last without a newline at all
            "a\r\nthird\nlast\r\n0\r\n\r\n",
        };
        return reply;
    });
    auto c = client();
    auto lines = run_until_idle(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        Request r;
        r.url = server.url() + "/watch";
        auto stream = co_await c.open(r);
        // ASSERT_TRUE cannot be used here, because it expands to a plain return, which a coroutine
        // does not allow. Hence the EXPECT followed by an explicit co_return.
        EXPECT_TRUE(stream);
        std::vector<std::string> out;
        if (!stream) co_return out;
        EXPECT_EQ(stream->status(), 200);
        for (;;) {
            auto line = co_await stream->next_line();
            EXPECT_TRUE(line) << line.error().message;
            // Stops on a failure as well as on the end of the body; the EXPECT above has already
            // reported a failure.
            if (!line || !*line) break;
            out.push_back(**line);
        }
        co_return out;
    }());
    // "second" is joined from two chunks and loses its CRLF, and "last" is delivered although no
    // newline follows it.
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third", "last"}));
    // The stream was read to its end, so its connection went back to the pool.
    ASSERT_TRUE(get(c, server.url() + "/"));
    // The count is still 1 after the extra request, so that request used the returned connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClient, a_streamed_line_over_the_limit_fails_even_when_its_newline_came_in_the_same_read) {
    // Everything arrives in one piece: the newline of the long line is already there.
    const std::string at_limit(64, 'a');
    // One byte above the limit of 64 that the reading lambda sets, while at_limit meets it
    // exactly. Both strings are declared before the server, whose threads read them by reference
    // until it is destroyed.
    const std::string over_limit(65, 'b');
    TestServer server([&](const ServerRequest& req) {
        // The "/ok" body has 64 + 1 + 5 + 1 = 71 bytes, more than the limit as a whole. It must
        // still pass, because for line reads the limit applies to a single line, without its
        // newline.
        std::string body =
            std::string(req.target()) == "/ok" ? at_limit + "\nshort\n" : "short\n" + over_limit + "\nmore\n";
        return text_reply(200, body);
    });
    auto c = client();
    // Collects the lines and appends a failure as the last element, so one comparison checks both
    // what was delivered and how the stream ended.
    auto read = [&](std::string target) {
        return run_until_idle(io, [&]() -> asio::awaitable<std::vector<std::string>> {
            Request r;
            r.url = server.url() + target;
            r.body_limit = 64;
            auto stream = co_await c.open(r);
            std::vector<std::string> out;
            if (!stream) co_return std::vector<std::string>{"open: " + stream.error().message};
            for (;;) {
                auto line = co_await stream->next_line();
                if (!line) {
                    out.push_back("error: " + line.error().message);
                    break;
                }
                if (!*line) break;
                out.push_back(**line);
            }
            co_return out;
        }());
    };
    EXPECT_EQ(read("/ok"), (std::vector<std::string>{at_limit, "short"}));
    // The short line before the oversized one is still delivered; the error comes when the long
    // line is asked for, and "more" is not reached.
    EXPECT_EQ(read("/long"),
              (std::vector<std::string>{"short", "error: response line larger than the limit of 64 bytes"}));
}

// An empty kind means the address is public; otherwise the text names the class that it falls
// into.
TEST(HttpAddressPolicy, every_internal_address_class_is_named_and_public_addresses_pass) {
    struct Case {
        const char* address;
        std::optional<std::string_view> kind;
    };
    const Case cases[] = {
        {"127.0.0.1", "loopback"},
        {"127.255.255.254", "loopback"},
        {"::1", "loopback"},
        {"10.0.0.1", "private"},
        {"172.16.0.1", "private"},
        {"172.31.255.255", "private"},
        {"192.168.1.1", "private"},
        {"fc00::1", "private"},
        {"fd00:ec2::254", "private"},
        {"fec0::1", "private"},
        {"64:ff9b:1::a00:1", "private"},
        {"169.254.169.254", "link-local"},
        {"169.254.0.1", "link-local"},
        {"fe80::1", "link-local"},
        {"0.0.0.0", "unspecified"},
        {"0.1.2.3", "unspecified"},
        {"::", "unspecified"},
        {"224.0.0.1", "multicast"},
        {"239.255.255.255", "multicast"},
        {"ff02::1", "multicast"},
        {"255.255.255.255", "broadcast"},
        {"100.64.0.1", "shared"},
        {"100.127.255.255", "shared"},
        {"192.0.2.1", "documentation"},
        {"198.51.100.7", "documentation"},
        {"203.0.113.9", "documentation"},
        {"2001:db8::1", "documentation"},
        {"3fff::1", "documentation"},
        {"240.0.0.1", "reserved"},
        {"198.18.0.1", "reserved"},
        {"192.0.0.8", "reserved"},
        {"100::1", "reserved"},
        // The IPv4-mapped, NAT64 and IPv4-compatible forms are judged by the IPv4 address they carry.
        {"::ffff:127.0.0.1", "loopback"},
        {"::ffff:10.1.2.3", "private"},
        {"::ffff:169.254.169.254", "link-local"},
        {"64:ff9b::7f00:1", "loopback"},
        {"64:ff9b::a9fe:a9fe", "link-local"},
        {"64:ff9b::c0a8:101", "private"},
        {"::127.0.0.1", "loopback"},
        {"::8.8.8.8", "reserved"},
        // Public ones, some right next to the blocks above.
        {"8.8.8.8", std::nullopt},
        {"1.1.1.1", std::nullopt},
        {"172.32.0.1", std::nullopt},
        {"172.15.255.255", std::nullopt},
        {"100.128.0.1", std::nullopt},
        {"169.255.0.1", std::nullopt},
        {"192.169.0.1", std::nullopt},
        {"11.0.0.1", std::nullopt},
        {"223.255.255.255", std::nullopt},
        {"2606:4700::1111", std::nullopt},
        {"::ffff:8.8.8.8", std::nullopt},
        {"64:ff9b::808:808", std::nullopt},
        {"2001:db9::1", std::nullopt},
    };
    for (const auto& c : cases) {
        // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
        // being classified.
        EXPECT_EQ(non_public_kind(asio::ip::make_address(c.address)), c.kind) << c.address;
    }
}

TEST_F(
    HttpClient,
    under_the_public_only_policy_internal_addresses_are_refused_before_connecting_and_names_judged_by_what_they_resolve_to) {
    TestServer server([](const ServerRequest&) { return text_reply(200, "inside"); });
    auto c = client();
    // Allowed, this leaves an idle connection to the loopback server in the pool.
    ASSERT_TRUE(get(c, server.url() + "/"));
    EXPECT_EQ(server.connections(), 1);
    // Three ways to reach the same listener: an IPv4 literal, a name that must be resolved first,
    // and an IPv4-mapped IPv6 literal. Each has to be recognised as loopback.
    for (const std::string& url : {server.url() + "/", server.url("localhost") + "/",
                                   "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/"}) {
        Request r;
        r.url = url;
        // The policy belongs to the request, not to the client, so the client that was just
        // allowed to connect must now refuse.
        r.addresses = AddressPolicy::public_only;
        auto refused = run_until_idle(io, c.send(r));
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().kind, ErrorKind::refused_address) << url;
        EXPECT_THAT(refused.error().message, StartsWith("refused to connect to ")) << url;
        EXPECT_THAT(refused.error().message, HasSubstr("(loopback address)")) << url;
    }
    // Neither the pooled connection nor a new one served them.
    EXPECT_EQ(server.connections(), 1);
    // The one recorded request is the permitted one from the start of the test.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, a_stream_read_timeout_replaces_the_request_deadline) {
    // The head goes out at once, "a" after 400ms, "b" after 800ms and the closing chunk after
    // 1200ms. The 300ms request timeout therefore covers opening the stream but not its first
    // line.
    TestServer server([](const ServerRequest&) { return chunked_lines(200, {"a", "b"}, 400ms); });
    auto c = client();
    auto outcome = run_until_idle(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        Request r;
        r.url = server.url() + "/";
        r.timeout = 300ms;  // would cut the stream before "a"
        auto stream = co_await c.open(r);
        if (!stream) co_return std::vector<std::string>{"open: " + stream.error().message};
        stream->set_read_timeout(3s);
        for (;;) {
            auto line = co_await stream->next_line();
            if (!line) {
                seen.push_back("error: " + line.error().message);
                break;
            }
            if (!*line) break;
            seen.push_back(**line);
        }
        // A short per-read limit ends a stream that stays silent.
        auto again = co_await c.open(r);
        if (!again) co_return std::vector<std::string>{"open: " + again.error().message};
        // 50ms is well below the 400ms before the first line, so this read has to time out.
        again->set_read_timeout(50ms);
        auto line = co_await again->next_line();
        seen.push_back(line ? "line" : "error: " + line.error().message);
        // A failed stream stays failed; it does not turn into a normal end.
        auto after = co_await again->next_line();
        seen.push_back(after ? "no error" : "again: " + after.error().message);
        co_return seen;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"a", "b", "error: timed out", "again: timed out"}));
}

// The servers echo the Authorization header in the body, which shows whether the client passed the
// credentials on after a redirect.
TEST_F(HttpClient, follows_redirects_only_when_asked_and_only_five_times) {
    TestServer other([](const ServerRequest& req) {
        return text_reply(200, "other auth=" + std::string(req[boost::beast::http::field::authorization]));
    });
    std::string other_url = other.url("localhost");
    TestServer server([&](const ServerRequest& req) {
        std::string target(req.target());
        // "next" is relative and resolves against "/start" to "/next", whose own Location is an
        // absolute path with a query. The chain thus covers both forms.
        if (target == "/start") return text_reply(302, "", {{"Location", "next"}});
        if (target == "/next") return text_reply(301, "", {{"Location", "/final?x=1"}});
        if (target == "/final?x=1")
            return text_reply(200, "final auth=" + std::string(req[boost::beast::http::field::authorization]));
        if (target == "/away") return text_reply(307, "", {{"Location", other_url + "/"}});
        // /loop/N → /loop/N+1 forever
        int n = std::stoi(target.substr(6));
        return text_reply(302, "", {{"Location", "/loop/" + std::to_string(n + 1)}});
    });
    auto c = client();
    Request r;
    r.url = server.url() + "/start";
    r.headers = {{"Authorization", "Bearer secret"}};

    auto plain = run_until_idle(io, c.send(r));
    ASSERT_TRUE(plain);
    // Without follow_redirects the redirect itself is the answer, not an error.
    EXPECT_EQ(plain->status, 302);

    r.follow_redirects = true;
    auto followed = run_until_idle(io, c.send(r));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    // Both hops stayed on the same origin, so the header was kept.
    EXPECT_EQ(followed->body, "final auth=Bearer secret");

    r.url = server.url() + "/away";
    auto away = run_until_idle(io, c.send(r));
    ASSERT_TRUE(away) << away.error().message;
    EXPECT_EQ(away->body, "other auth=");  // credentials stay with their host

    r.url = server.url() + "/loop/0";
    auto loop = run_until_idle(io, c.send(r));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, ErrorKind::redirect);
    // Following five redirects leads from /loop/0 to /loop/5. The redirect that /loop/5 returns
    // would be the sixth, so it becomes the error and /loop/6 is not requested.
    EXPECT_EQ(server.requests().back().target(), "/loop/5");

    // follow_redirects is still set from above, yet the 302 is handed back: the POST is not
    // repeated at the new place.
    r.method = "POST";
    r.url = server.url() + "/start";
    auto post = run_until_idle(io, c.send(r));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 302);
}

// Two unrelated authorities, created anew for each test: the clients are given ca, and other_ca
// stands for an issuer they do not know.
struct HttpTls : Fixture {
    TestCa ca = make_ca("test ca");
    TestCa other_ca = make_ca("other ca");
};

TEST_F(HttpTls, verifies_the_server_against_the_given_ca_by_name_and_ip) {
    ServerTls tls{ca.issue("server", {"DNS:localhost", "IP:127.0.0.1"})};
    TestServer server([](const ServerRequest&) { return text_reply(200, "secure"); }, tls);
    auto c = client({.tls = {.ca_pem = ca.ca.cert_pem}});
    // The certificate lists both forms, since a host name is matched against its DNS entries and
    // an address literal against its IP entries.
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto res = get(c, server.url(host) + "/");
        ASSERT_TRUE(res) << host << ": " << res.error().message;
        EXPECT_EQ(res->body, "secure");
    }
}

TEST_F(HttpTls, refuses_servers_it_cannot_verify) {
    TestServer by_other_ca([](const ServerRequest&) { return text_reply(200, ""); },
                           ServerTls{other_ca.issue("server", {"DNS:localhost", "IP:127.0.0.1"})});
    TestServer wrong_name([](const ServerRequest&) { return text_reply(200, ""); },
                          ServerTls{ca.issue("server", {"DNS:elsewhere.example", "IP:10.9.9.9"})});
    auto c = client({.tls = {.ca_pem = ca.ca.cert_pem}});
    // Without ca_pem the client falls back to the system's trust store, which does not hold the CA
    // generated for this test.
    auto system_trust = client();
    struct Case {
        std::string name;
        const Client* client;
        std::string url;
        std::string text;
    };
    // The first two rows fail on the issuer although the names match; the last two have a known
    // issuer but names that do not match. The system store row checks just the common prefix, as
    // the rest of the text can depend on the machine.
    std::vector<Case> cases = {
        {"unknown ca", &c, by_other_ca.url("localhost"),
         "certificate verify failed: unable to get local issuer certificate"},
        {"unknown ca, system store", &system_trust, by_other_ca.url("localhost"), "certificate verify failed: "},
        {"dns name mismatch", &c, wrong_name.url("localhost"), "certificate verify failed: hostname mismatch"},
        {"ip mismatch", &c, wrong_name.url("127.0.0.1"), "certificate verify failed: IP address mismatch"},
    };
    for (const auto& tc : cases) {
        auto res = get(*tc.client, tc.url + "/");
        ASSERT_FALSE(res) << tc.name;
        EXPECT_EQ(res.error().kind, ErrorKind::tls) << tc.name;
        EXPECT_THAT(res.error().message, HasSubstr(tc.text)) << tc.name;
    }
    // The handshake failed before any HTTP was sent, so neither server saw a request.
    EXPECT_TRUE(by_other_ca.requests().empty());
    EXPECT_TRUE(wrong_name.requests().empty());
}

TEST_F(HttpTls, presents_a_client_certificate_when_given_one) {
    TestCa client_ca = make_ca("client ca");
    // The flag issues the certificate for client authentication. It comes from a separate CA,
    // which the server accepts for clients but which plays no part in verifying the server.
    auto client_pair = client_ca.issue("operator", {}, true);
    TestServer server([](const ServerRequest&) { return text_reply(200, "hello client"); },
                      ServerTls{ca.issue("server", {"IP:127.0.0.1"}), client_ca.ca.cert_pem});

    auto anonymous = client({.tls = {.ca_pem = ca.ca.cert_pem}});
    auto refused = get(anonymous, server.url() + "/");
    // The kind is left open: with TLS 1.3 a client can finish its handshake before the server's
    // refusal arrives, so the failure may show up only when the answer is read.
    EXPECT_FALSE(refused);

    auto with_cert = client({.tls = {.ca_pem = ca.ca.cert_pem,
                                     .client_cert_pem = client_pair.cert_pem,
                                     .client_key_pem = client_pair.key_pem}});
    auto res = get(with_cert, server.url() + "/");
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "hello client");
}

// Bad TLS material must fail in Client::create, before any request exists. No server is needed and
// the io_context is not run.
TEST(HttpClientOptions, unusable_tls_material_is_refused_at_creation) {
    asio::io_context io;
    auto ca = make_ca("ca");
    auto pair = ca.issue("c", {}, true);
    // A valid pair from the same CA. Its key combined with the other certificate leaves the
    // mismatch as the only thing wrong in the last row.
    auto other = ca.issue("d", {}, true);
    struct Case {
        std::string name;
        TlsOptions tls;
        std::string text;
    };
    std::vector<Case> cases = {
        {"garbage ca", {.ca_pem = "not a certificate"}, "cannot load CA certificates"},
        {"cert without key", {.client_cert_pem = pair.cert_pem}, "needs both certificate and key"},
        {"garbage key", {.client_cert_pem = pair.cert_pem, .client_key_pem = "nope"}, "cannot load the client key"},
        {"key of another cert", {.client_cert_pem = pair.cert_pem, .client_key_pem = other.key_pem}, "does not match"},
    };
    for (const auto& tc : cases) {
        auto made = Client::create(io.get_executor(), {.tls = tc.tls});
        ASSERT_FALSE(made) << tc.name;
        EXPECT_EQ(made.error().kind, ErrorKind::invalid_tls) << tc.name;
        EXPECT_THAT(made.error().message, HasSubstr(tc.text)) << tc.name;
    }
}

}  // namespace
}  // namespace platform::http
