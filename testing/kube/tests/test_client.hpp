/*
 * Opens a TCP or TLS connection to the server named in a ClientConfig and exchanges HTTP/1.1
 * messages over it, with coroutines hidden behind blocking calls. Connection connects in its
 * constructor, and its run() drives each later coroutine to the end on a private io_context.
 * request() builds a message with make_request, sends it over a new Connection and copies the
 * answer into a Response. WatchStream keeps one Connection, read buffer and parser across calls,
 * so that next() can hand out body lines as they arrive.
 */
#pragma once

// A small HTTP client for driving the fake API server over its real socket, one
// connection per request (a watch keeps its own), every operation bounded in time.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include "testing/kube/fake_api_server.hpp"

namespace testing_support::kube::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

struct Response {
    int status = 0;
    std::string body;
    std::vector<std::string> warnings{};  // the Warning headers
    std::string content_type{};
    // An empty, malformed or non-object body gives an empty object, so a later at() throws and
    // fails the test that asked.
    json::object object() const {
        json::error_code ec;
        auto v = json::parse(body, ec);
        return !ec && v.is_object() ? v.get_object() : json::object{};
    }
};

struct RequestOptions {
    std::string content_type;
    // An empty string is not the same as none: make_request then sends no Authorization header at
    // all.
    std::optional<std::string> token;  // none: the server's
    std::string accept{};
};

class Connection {
public:
    // Runs a coroutine on this connection's own io_context to its end; rethrows.
    template <class F>
    auto run(F&& make) {
        // A lambda coroutine reads its captures through the closure, so make has to outlive it; it
        // does, because run() blocks until the coroutine has finished.
        auto future = asio::co_spawn(ioc_, make(), asio::use_future);
        // A run() that ran out of work leaves the context stopped, and without restart() the next
        // run() would return at once with the coroutine unfinished.
        ioc_.restart();
        ioc_.run();
        return future.get();
    }

    explicit Connection(const ClientConfig& config) : ssl_(asio::ssl::context::tls_client) {
        const bool tls = config.server.starts_with("https://");
        auto hostport = config.server.substr(config.server.find("://") + 3);
        auto colon = hostport.rfind(':');
        host_ = hostport.substr(0, colon);
        port_ = hostport.substr(colon + 1);
        if (tls) {
            ssl_.add_certificate_authority(asio::buffer(config.ca_pem));
            ssl_.set_verify_mode(asio::ssl::verify_peer);
            tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc_, ssl_);
        } else {
            plain_ = std::make_unique<beast::tcp_stream>(ioc_);
        }
        run([this]() -> asio::awaitable<void> {
            asio::ip::tcp::resolver resolver(ioc_);
            auto endpoints = co_await resolver.async_resolve(host_, port_, asio::use_awaitable);
            // Set after the lookup, this one deadline covers the connect and the TLS handshake
            // together.
            tcp().expires_after(std::chrono::seconds(5));
            co_await tcp().async_connect(endpoints, asio::use_awaitable);
            if (tls_) {
                // The chain check alone would take any certificate of that CA; this also ties it
                // to the host, and must be in place before the handshake verifies.
                tls_->set_verify_callback(asio::ssl::host_name_verification(host_));
                co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            }
        });
    }

    beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }

    // f is compiled for both stream types and must return the same type for each, since the return
    // type is deduced.
    template <class F>
    auto with_stream(F&& f) {
        if (tls_) return f(*tls_);
        return f(*plain_);
    }

    const std::string& host() const { return host_; }

private:
    // Declared first so that it is destroyed last, after the streams that use it.
    asio::io_context ioc_;
    asio::ssl::context ssl_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
    std::unique_ptr<beast::tcp_stream> plain_;
    std::string host_, port_;
};

inline http::request<http::string_body> make_request(const ClientConfig& config, std::string_view method,
                                                     std::string_view target, std::string body,
                                                     const RequestOptions& options) {
    http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::user_agent, "fake-kube-api-tests/1.0");
    auto token = options.token.value_or(config.token);
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!options.content_type.empty()) req.set(http::field::content_type, options.content_type);
    if (!options.accept.empty()) req.set(http::field::accept, options.accept);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    return req;
}

inline Response request(const ClientConfig& config, std::string_view method, std::string_view target,
                        std::string body = {}, RequestOptions options = {}) {
    Connection c(config);
    auto req = make_request(config, method, target, std::move(body), options);
    return c.run([&]() -> asio::awaitable<Response> {
        c.tcp().expires_after(std::chrono::seconds(10));
        // Named first: see CONTRIBUTING.md, "g++ 12 and coroutines".
        auto exchange = [&](auto& s) -> asio::awaitable<Response> {
            co_await http::async_write(s, req, asio::use_awaitable);
            beast::flat_buffer buffer;
            http::response<http::string_body> r;
            co_await http::async_read(s, buffer, r, asio::use_awaitable);
            Response out{static_cast<int>(r.result_int()), r.body()};
            // Warning can occur several times, and a lookup by name would give only the first.
            for (const auto& f : r)
                if (f.name() == http::field::warning) out.warnings.emplace_back(f.value());
            out.content_type = std::string(r[http::field::content_type]);
            co_return out;
        };
        auto res = co_await c.with_stream(exchange);
        co_return res;
    });
}

// A watch stream read line by line.
class WatchStream {
public:
    WatchStream(const ClientConfig& config, std::string target) : c_(config) {
        auto req = make_request(config, "GET", target, {}, {});
        // The parser's default limit would cut off a long watch.
        parser_.body_limit(boost::none);
        c_.run([&]() -> asio::awaitable<void> {
            c_.tcp().expires_after(std::chrono::seconds(10));
            auto open = [&](auto& s) -> asio::awaitable<void> {
                co_await http::async_write(s, req, asio::use_awaitable);
                // This read may already pull in body bytes; they stay in buffer_ for next() to go
                // on from.
                co_await http::async_read_header(s, buffer_, parser_, asio::use_awaitable);
            };
            co_await c_.with_stream(open);
        });
        status_ = static_cast<int>(parser_.get().result_int());
    }

    int status() const { return status_; }

    // The next event, or nothing when the stream ended (or nothing came in time).
    std::optional<json::object> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        while (true) {
            auto& body = parser_.get().body();
            // Lines already received go out before the socket is read again, since one read can
            // bring several events.
            if (auto nl = body.find('\n'); nl != std::string::npos) {
                auto line = body.substr(0, nl);
                body.erase(0, nl + 1);
                json::error_code ec;
                auto v = json::parse(line, ec);
                if (ec || !v.is_object()) return json::object{{"type", "UNPARSABLE"}, {"line", line}};
                return v.get_object();
            }
            if (parser_.is_done() || broken_) return std::nullopt;
            bool ok = c_.run([&]() -> asio::awaitable<bool> {
                c_.tcp().expires_after(timeout);
                auto read_some = [&](auto& s) {
                    // as_tuple turns a timeout or a closed connection into a value, so next()
                    // returns nothing where it would otherwise throw.
                    return http::async_read_some(s, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
                };
                auto read = co_await c_.with_stream(read_some);
                co_return !std::get<0>(read);
            });
            if (!ok) {
                // A timeout closes the TCP stream, so a failed read is final and later calls do
                // not try again.
                broken_ = true;
                if (!parser_.is_done()) return std::nullopt;
            }
        }
    }

    // True once the server has ended the stream with its last chunk.
    bool ended() {
        while (!parser_.is_done() && !broken_) next(std::chrono::seconds(5));
        return parser_.is_done();
    }

private:
    Connection c_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
    int status_ = 0;
    bool broken_ = false;
};

}  // namespace testing_support::kube::test
