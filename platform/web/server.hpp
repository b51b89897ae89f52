#pragma once
// HTTP/1.1 server over Beast: a router of exact paths, query extraction, redirects and
// server-side sessions (session.hpp).
//
// Handlers are coroutines from a RequestContext to a Response; they never see the
// socket, so they are tested by building a Request and calling handle_request.
//
// The server keeps answering whatever clients do: open connections are capped (beyond
// the cap new ones wait in the listen queue), a connection that is slow to send its
// headers or idles between requests is closed, an over-long request line, over-large
// headers and an over-large body get 414, 431 and 413 before the close, and when
// accept fails for want of descriptors or buffers the server waits a little before it
// tries again instead of spinning.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "platform/web/session.hpp"

namespace platform::web {

namespace beast_http = boost::beast::http;
using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;
using Method = beast_http::verb;

struct Error {
    std::string message;
    const std::string& text() const { return message; }
};

// 307 to `location`, empty body. A location holding a line break or another control
// character would split the header, so it gives a 500 instead.
Response temporary_redirect(std::string_view location);
// The bare status with an empty body.
Response status_only(beast_http::status status);
Response html_page(std::string body);

// Query strings: name/value pairs in order, "+" read as a blank, %XX decoded.
using Query = std::vector<std::pair<std::string, std::string>>;
Query parse_query(std::string_view query);
// The first value under name.
std::optional<std::string> query_value(const Query& query, std::string_view name);

struct RequestContext {
    const Request& request;
    Session& session;
    std::string_view path;
    Query query;
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

class Router {
public:
    void add(Method method, std::string path, Handler handler);
    // 404 for an unknown path, 405 for a known path and another method.
    boost::asio::awaitable<Response> dispatch(RequestContext& context) const;

private:
    std::map<std::string, std::map<Method, Handler>, std::less<>> routes_;
};

struct SessionCookie {
    std::string name = "session";
    bool secure = false;  // set when the service is reached over https

    // Over https the cookie is named "__Host-session": browsers take such a cookie
    // only when it is Secure, for Path=/ and without Domain, so neither a sibling
    // subdomain nor a plain-http page can plant a session id on the browser.
    static SessionCookie for_service(bool https);
};

// The session id a request carries in its cookie, when it has the form of one.
std::optional<std::string> session_id_from(const Request& request, std::string_view cookie_name);
// The Set-Cookie value for a session's cookie change, if it has one.
std::optional<std::string> set_cookie_value(const Session& session, const SessionCookie& cookie);

// Everything a request goes through except the socket: its session from the cookie,
// the router, the cookie change on the way out. A handler that throws gives a 500.
boost::asio::awaitable<Response> handle_request(const Router& router, std::shared_ptr<SessionStore> store,
                                                const SessionCookie& cookie, Request request);

struct ServerOptions {
    // From a connection's start, or a request's first byte, to its last header byte.
    std::chrono::milliseconds header_timeout{10000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds read_timeout{30000};  // the body
    std::chrono::milliseconds write_timeout{30000};
    std::size_t body_limit = 64 * 1024;
    std::size_t request_line_limit = 8 * 1024;
    std::size_t header_limit = 16 * 1024;  // request line and header fields together
    std::size_t max_connections = 1000;
    // The first and the longest pause after accept failed for want of resources.
    std::chrono::milliseconds accept_backoff{10};
    std::chrono::milliseconds accept_backoff_limit{1000};
    SessionCookie cookie;
};

class Server {
public:
    // Binds and listens; port 0 picks a free one.
    static std::expected<Server, Error> bind(boost::asio::any_io_executor executor, std::string address,
                                             std::uint16_t port, Router router, std::shared_ptr<SessionStore> store,
                                             ServerOptions options = {});

    std::uint16_t port() const;
    // Starts accepting connections.
    void start();
    // Stops accepting and cancels every open connection.
    void stop();
    // Waits until every connection has ended, at most `limit`; false on time-out.
    boost::asio::awaitable<bool> wait_idle(std::chrono::milliseconds limit);

    std::size_t open_connections() const;
    // How often accept has failed since the start.
    std::uint64_t accept_failures() const;

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace platform::web
