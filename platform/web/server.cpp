/*
 * Accepts TCP connections and answers HTTP requests on them with coroutines. One accept loop
 * registers each connection and starts a coroutine for it, which reads a request, passes it
 * through session lookup and routing, writes the response and repeats while the connection is kept
 * alive. The loop, its acceptor and its timer share one strand, and each connection has a strand
 * of its own. The table of open connections is shared between them under a mutex and decides when
 * the loop must hold back.
 */
#include "platform/web/server.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/log/log.hpp"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so that closed
// connections and time-outs are handled as ordinary branches.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Returns -1 for anything but a hex digit, which form_decode uses as its validity test.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "a%2Bb+c" to "a+b c". A percent sign without two hex digits after it is kept as it
// stands, so "100%" and "%zz" pass through unchanged.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Response temporary_redirect(std::string_view location) {
    for (char c : location) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return status_only(beast_http::status::internal_server_error);
    }
    // Beast writes HTTP/1.1 as 11; handle_request later replaces it with the request's own
    // version.
    Response res{beast_http::status::temporary_redirect, 11};
    res.set(beast_http::field::location, location);
    return res;
}

Response status_only(beast_http::status status) { return Response{status, 11}; }

Response html_page(std::string body) {
    Response res{beast_http::status::ok, 11};
    res.set(beast_http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

// Splits before decoding, so an encoded "%26" or "%3D" ends up inside a value instead of
// separating. "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty pairs are skipped and
// only the first "=" divides.
Query parse_query(std::string_view query) {
    Query out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The npos check is what ends the loop: npos + 1 wraps to 0, and the last pair would be
        // taken again and again.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(form_decode(pair), std::string());
        else
            out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
    return out;
}

// An empty result means the name is absent; a name present without a value gives an empty string.
std::optional<std::string> query_value(const Query& query, std::string_view name) {
    for (const auto& [k, v] : query) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Adding the same path and method again replaces the earlier handler. Routes belong in place
// before the server runs, since dispatch reads the map without a lock.
void Router::add(Method method, std::string path, Handler handler) {
    routes_[std::move(path)][method] = std::move(handler);
}

// Compares the path exactly as the client sent it, with no percent decoding. The handler gets the
// context by reference, so the context must live until the handler's coroutine ends.
awaitable<Response> Router::dispatch(RequestContext& context) const {
    auto route = routes_.find(context.path);
    if (route == routes_.end()) co_return status_only(beast_http::status::not_found);
    auto handler = route->second.find(context.request.method());
    if (handler == route->second.end()) co_return status_only(beast_http::status::method_not_allowed);
    co_return co_await handler->second(context);
}

// Looks through each Cookie field of the request, relying on Beast keeping fields of the same name
// next to each other.
std::optional<std::string> session_id_from(const Request& request, std::string_view cookie_name) {
    for (auto it = request.find(beast_http::field::cookie);
         it != request.end() && it->name() == beast_http::field::cookie; ++it) {
        std::string_view header(it->value().data(), it->value().size());
        while (!header.empty()) {
            auto semi = header.find(';');
            std::string_view item = header.substr(0, semi);
            header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            auto eq = item.find('=');
            if (eq == std::string_view::npos || item.substr(0, eq) != cookie_name) continue;
            auto value = item.substr(eq + 1);
            // A value of the wrong form is passed over and the search goes on, so it can't hide a
            // usable cookie of the same name further along.
            if (looks_like_session_id(value)) return std::string(value);
        }
    }
    return std::nullopt;
}

SessionCookie SessionCookie::for_service(bool https) {
    // The prefix binds set_cookie_value: browsers refuse this cookie if Secure or Path=/ is
    // missing there or a Domain is added.
    if (https) return SessionCookie{"__Host-session", true};
    return SessionCookie{"session", false};
}

std::optional<std::string> set_cookie_value(const Session& session, const SessionCookie& cookie) {
    std::string attributes = "; Path=/; HttpOnly; SameSite=Lax";
    if (cookie.secure) attributes += "; Secure";
    switch (session.cookie_change()) {
    case Session::CookieChange::none:
        return std::nullopt;
    case Session::CookieChange::set:
        return cookie.name + "=" + session.id().value_or("") + attributes;
    case Session::CookieChange::clear:
        // A browser removes a cookie only when name and path match the stored one, so clearing
        // repeats the attributes used for setting. Max-Age=0 makes it expire at once.
        return cookie.name + "=" + attributes + "; Max-Age=0";
    }
    return std::nullopt;
}

// The request is taken by value and lives in the coroutine, which keeps the path view and the
// context's references valid across suspensions. Router and cookie are plain references, so the
// caller must keep them alive until the result is there.
awaitable<Response> handle_request(const Router& router, std::shared_ptr<SessionStore> store,
                                   const SessionCookie& cookie, Request request) {
    std::string_view target(request.target().data(), request.target().size());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // "/a?x=1#top" gives the path "/a" and the query "x=1".
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

    Session session(std::move(store), session_id_from(request, cookie.name));
    RequestContext context{request, session, path, parse_query(query)};
    Response response;
    bool failed = false;
    try {
        response = co_await router.dispatch(context);
    } catch (const std::exception& e) {
        failed = true;
        log::error("request handler failed", {{"path", std::string(path)}, {"error", e.what()}});
    }
    if (failed) response = status_only(beast_http::status::internal_server_error);
    // Also runs after a failed handler, so a session change made before the exception still
    // reaches the browser with the 500.
    if (auto set = set_cookie_value(session, cookie)) {
        // insert keeps Set-Cookie fields the handler added itself, while set replaces its
        // Cache-Control: a response that carries a session cookie must not be stored by a cache.
        response.insert(beast_http::field::set_cookie, *set);
        response.set(beast_http::field::cache_control, "no-store");
    }
    response.version(request.version());
    co_return response;
}

namespace {

// Accept failures that mean the process or the system is short of a resource: the
// waiting connection stays queued and would fail again at once.
bool lacks_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// State shared by the Server object, the accept loop and the connections; running coroutines hold
// a shared_ptr to it. The mutex guards next_id, connections and stopping. The acceptor and the
// timer are used from the acceptor's strand once accepting has begun, and the failure count is
// atomic so it can be read from elsewhere.
struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::any_io_executor ex, Router r, std::shared_ptr<SessionStore> s, ServerOptions o)
        : executor(ex),
          acceptor(asio::make_strand(ex)),
          wake(acceptor.get_executor()),
          router(std::move(r)),
          store(std::move(s)),
          options(std::move(o)) {}

    asio::any_io_executor executor;
    // Must stay declared before wake, whose constructor takes this acceptor's executor.
    tcp::acceptor acceptor;
    // The accept loop's pause (for a free slot, or after a failure); cut short by a
    // connection that ends and by stop().
    asio::steady_timer wake;
    Router router;
    std::shared_ptr<SessionStore> store;
    ServerOptions options;
    std::atomic<std::uint64_t> accept_failures{0};

    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    // Weak, so that the table doesn't keep a stream alive: serve owns it and removes the entry
    // when it ends.
    std::map<std::uint64_t, std::weak_ptr<beast::tcp_stream>> connections;
    bool stopping = false;

    bool at_capacity() {
        std::lock_guard lock(mutex);
        return connections.size() >= options.max_connections;
    }

    // Runs on the acceptor's strand, like every use of `wake`.
    awaitable<void> pause(std::chrono::steady_clock::duration d) {
        // Expiry and cancellation are treated alike, because the accept loop checks its conditions
        // again after either.
        wake.expires_after(d);
        auto [ec] = co_await wake.async_wait(use_tuple);
        (void)ec;
    }

    // Runs until the acceptor is closed or stopping is set. Its own strand prevents a lost
    // wake-up: a connection that ends just after at_capacity said yes posts its cancel to this
    // strand, where it can't run before the pause has begun waiting.
    awaitable<void> accept_loop() {
        auto self = shared_from_this();
        auto backoff = options.accept_backoff;
        bool failing = false;
        for (;;) {
            if (at_capacity()) {
                // The rest wait in the listen queue until a connection ends.
                co_await pause(std::chrono::hours(1));
                if (!acceptor.is_open()) break;
                continue;
            }
            // The new socket gets a fresh strand, so one connection's work never runs in parallel
            // with itself even when several threads run the executor.
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            if (ec) {
                ++accept_failures;
                if (!lacks_resources(ec)) continue;  // that one connection failed; the next may not
                // Logs once per run of failures; only a successful accept clears the flag.
                if (!failing) log::warn("accept failed; pausing before the next try", {{"error", ec.message()}});
                failing = true;
                co_await pause(backoff);
                // With the default options the pauses are 10, 20, 40 ms and so on up to 640, then
                // stay at 1000.
                backoff = std::min(backoff * 2, options.accept_backoff_limit);
                if (!acceptor.is_open()) break;
                continue;
            }
            failing = false;
            backoff = options.accept_backoff;
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            std::uint64_t id = 0;
            {
                std::lock_guard lock(mutex);
                // Checked under the lock that stop() takes: a connection is either in the table
                // when stop() collects it or is dropped here, and can't slip between the two.
                if (stopping) break;
                id = next_id++;
                connections.emplace(id, stream);
            }
            auto ex = stream->get_executor();
            asio::co_spawn(ex, serve(stream, id), asio::detached);
        }
    }

    // Answers a request the server will not read, and closes. What the client still
    // sends is read and dropped for a moment first: closing with unread data resets
    // the connection, and the reset can destroy the answer before the client reads it.
    awaitable<void> refuse(beast::tcp_stream& stream, beast_http::status status) {
        auto res = status_only(status);
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(options.write_timeout);
        auto [wec, wn] = co_await beast_http::async_write(stream, res, use_tuple);
        (void)wn;
        if (wec) co_return;
        boost::system::error_code ignored;
        // Closes only the sending side, which tells the client the answer is complete while its
        // remaining bytes can still be read.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        constexpr std::size_t drain_limit = 1024 * 1024;
        constexpr auto drain_time = std::chrono::seconds(2);
        // Set once, outside the loop, so the two seconds cover the whole drain and a client that
        // trickles bytes can't extend it.
        stream.expires_after(drain_time);
        std::size_t drained = 0;
        char sink[8192];
        while (drained < drain_limit) {
            auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
            if (rec) break;
            drained += rn;
        }
    }

    // Serves one connection from its first byte to its close, one request after another. The
    // buffer outlives each round because a read may already hold the start of the next request; in
    // that case the wait for a first byte is skipped.
    awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream, std::uint64_t id) {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        bool first = true;
        try {
            for (;;) {
                // Until the request's first byte: a new connection gets the header time,
                // a kept-alive one its idle time.
                if (buffer.size() == 0) {
                    stream->expires_after(first ? options.header_timeout : options.idle_timeout);
                    auto [ec, n] = co_await stream->async_read_some(buffer.prepare(4096), use_tuple);
                    if (ec) break;  // closed, or silent too long
                    buffer.commit(n);
                }
                first = false;
                // A parser handles a single message, so each request gets a new one, with its
                // limits set before any byte is parsed.
                beast_http::request_parser<beast_http::string_body> parser;
                parser.body_limit(options.body_limit);
                parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
                stream->expires_after(options.header_timeout);
                auto [hec, hn] = co_await beast_http::async_read_header(*stream, buffer, parser, use_tuple);
                (void)hn;
                if (hec == beast_http::error::header_limit) {
                    // The parser takes the request line first: without a target yet, the
                    // line alone outgrew the limit.
                    co_await refuse(*stream, parser.get().target().empty()
                                                 ? beast_http::status::uri_too_long
                                                 : beast_http::status::request_header_fields_too_large);
                    break;
                }
                // Comes with the header when the declared Content-Length is already over the
                // limit; a chunked body shows its size only while being read and is caught further
                // down.
                if (hec == beast_http::error::body_limit) {
                    co_await refuse(*stream, beast_http::status::payload_too_large);
                    break;
                }
                if (hec) break;  // closed, too slow, malformed: nothing to answer
                // A separate, tighter limit: by default a target of 9000 bytes fits into the 16
                // KiB for the whole header but is over the 8 KiB allowed here.
                if (parser.get().target().size() > options.request_line_limit) {
                    co_await refuse(*stream, beast_http::status::uri_too_long);
                    break;
                }
                // A request without a body is complete once its header is read, and another read
                // would have nothing to wait for.
                if (!parser.is_done()) {
                    stream->expires_after(options.read_timeout);
                    auto [bec, bn] = co_await beast_http::async_read(*stream, buffer, parser, use_tuple);
                    (void)bn;
                    if (bec == beast_http::error::body_limit) {
                        co_await refuse(*stream, beast_http::status::payload_too_large);
                        break;
                    }
                    if (bec) break;
                }
                Request request = parser.release();
                // Read now because the request is moved away in the next step.
                bool keep_alive = request.keep_alive();
                Response response = co_await handle_request(router, store, options.cookie, std::move(request));
                response.keep_alive(keep_alive);
                // Sets the length from the final body, so it has to follow the handler; on a
                // kept-alive connection the client needs it to find the end of the response.
                response.prepare_payload();
                stream->expires_after(options.write_timeout);
                auto [wec, wn] = co_await beast_http::async_write(*stream, response, use_tuple);
                (void)wn;
                if (wec || !keep_alive) break;
            }
        } catch (const std::exception& e) {
            log::warn("connection ended by an exception", {{"error", e.what()}});
        }
        // Reached from each break and from the catch above, so the socket is closed and the slot
        // given back on these paths alike.
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream->socket().close(ignored);
        {
            std::lock_guard lock(mutex);
            connections.erase(id);
        }
        // Comes after the erase: woken earlier, the accept loop could find the table still full
        // and go back to sleep. Posting keeps the timer on its strand, and self keeps the state
        // alive until then.
        asio::post(acceptor.get_executor(), [self] { self->wake.cancel(); });
    }
};

// Each step runs only if the ones before it succeeded, so ec still holds the first failure when
// the message is built. The address must be a literal IP address, as no name is looked up.
std::expected<Server, Error> Server::bind(asio::any_io_executor executor, std::string address, std::uint16_t port,
                                          Router router, std::shared_ptr<SessionStore> store, ServerOptions options) {
    auto state = std::make_shared<State>(executor, std::move(router), std::move(store), std::move(options));
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(Error{"invalid listen address " + address});
    tcp::endpoint endpoint(ip, port);
    state->acceptor.open(endpoint.protocol(), ec);
    // Has to precede bind to have an effect; it lets a restarted server take the port while old
    // connections are still in TIME_WAIT.
    if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(Error{"cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message()});
    return Server(std::move(state));
}

// Asks the socket, so it gives the port the system picked when bind was called with 0.
std::uint16_t Server::port() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

// Call it once: a second loop would share the same acceptor and timer. Clients that connected
// after bind are already waiting in the listen queue.
void Server::start() { asio::co_spawn(state_->acceptor.get_executor(), state_->accept_loop(), asio::detached); }

// Sets the flag and collects the streams under the lock, then posts the rest, because acceptor,
// timer and streams may only be touched on their own strands. It returns before that work is done;
// wait_idle tells when the connections have ended.
void Server::stop() {
    std::vector<std::shared_ptr<beast::tcp_stream>> open;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (auto& [id, weak] : state_->connections) {
            if (auto stream = weak.lock()) open.push_back(std::move(stream));
        }
    }
    asio::post(state_->acceptor.get_executor(), [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->wake.cancel();
    });
    for (auto& stream : open) {
        asio::post(stream->get_executor(), [stream] { stream->cancel(); });
    }
}

std::size_t Server::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

std::uint64_t Server::accept_failures() const { return state_->accept_failures.load(); }

// Looks at the table every 20 ms, and before the deadline, so a limit of 0 still gives true when
// nothing is open. Call stop() first, or a new connection may arrive right after a true result.
awaitable<bool> Server::wait_idle(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->connections.empty()) co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(20));
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return false;
    }
}

}  // namespace platform::web
