/*
 * Keeps one IRC connection alive: run_connection loops over session, and each session opens a
 * Link, registers on it, then runs a reader and a writer side by side until one of them ends. Both
 * write to the same Link, so they share a mutex against mixed lines and a LinePacer that counts
 * what is sent after the welcome. Failures travel up as text and are logged before the next
 * attempt. The message being written is owned by run_connection, outside the session, so it
 * outlasts a dropped connection.
 */
#include "bot/src/irc/connection.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/log/log.hpp"

namespace bot::irc {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;
// Makes an asio operation return its error_code as the first tuple element instead of throwing, so
// network failures are handled as values.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view welcome = "001";
constexpr std::string_view nick_taken[] = {"432", "433", "436"};
constexpr std::string_view cmd_ping = "PING";
constexpr std::string_view cmd_pong = "PONG";
constexpr std::string_view cmd_error = "ERROR";

// One TCP or TLS connection to the server, read line by line.
class Link {
public:
    Link(tcp::socket socket, std::size_t max_line) : plain_(std::move(socket)), max_line_(max_line) {}
    // Members are initialised in the order they are declared, so plain_ has to stay declared above
    // tls_: it takes the executor from the stream before tls_ takes the stream away. In this mode
    // plain_ is an unopened socket.
    Link(std::unique_ptr<TlsStream> tls, std::size_t max_line)
        : plain_(tls->get_executor()),
          tls_(std::move(tls)),
          max_line_(max_line) {}

    // The caller keeps the text behind data alive until the write ends. async_write may need
    // several steps to send it all, so two writes must not overlap on one Link.
    asio::awaitable<error_code> write(std::string_view data) {
        // Plain ifs, not ?:, and no structured bindings: see CONTRIBUTING.md, "g++ 12 and coroutines".
        std::tuple<error_code, std::size_t> result;
        if (tls_)
            result = co_await asio::async_write(*tls_, asio::buffer(data), as_result);
        else
            result = co_await asio::async_write(plain_, asio::buffer(data), as_result);
        co_return std::get<0>(result);
    }

    // Returns one line with its line end still on it; parse strips that. A read may bring in more
    // than one line, so buffer_ keeps the surplus between calls: if "PING :a\r\nPING :b\r\n"
    // arrives at once, n is 9, and the next call finds the second line without reading from the
    // socket.
    asio::awaitable<std::expected<std::string, std::string>> read_line() {
        auto buffer = asio::dynamic_buffer(buffer_, max_line_);
        std::tuple<error_code, std::size_t> result;
        if (tls_)
            result = co_await asio::async_read_until(*tls_, buffer, '\n', as_result);
        else
            result = co_await asio::async_read_until(plain_, buffer, '\n', as_result);
        const error_code ec = std::get<0>(result);
        const std::size_t n = std::get<1>(result);
        // async_read_until reports not_found when the buffer has reached max_line_ bytes without a
        // newline, which bounds the memory one line can take.
        if (ec == asio::error::not_found) co_return std::unexpected(std::string("line from server too long"));
        if (ec) co_return std::unexpected(ec.message());
        std::string line = buffer_.substr(0, n);
        buffer_.erase(0, n);
        co_return line;
    }

private:
    tcp::socket plain_;
    std::unique_ptr<TlsStream> tls_;
    std::size_t max_line_;
    std::string buffer_;
};

using Failure = std::string;

// Resolves, connects and, if tls is not null, shakes hands; the first step that fails ends the
// attempt. Socket and stream are locals until the Link takes them, so an early return closes them.
asio::awaitable<std::expected<std::unique_ptr<Link>, Failure>> open_link(const IrcSettings& settings,
                                                                         const ConnectionOptions& options,
                                                                         asio::ssl::context* tls) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto resolved = co_await resolver.async_resolve(settings.server, std::to_string(settings.port), as_result);
    if (auto ec = std::get<0>(resolved)) co_return std::unexpected("resolve: " + ec.message());
    tcp::socket socket(ex);
    auto connected = co_await asio::async_connect(socket, std::get<1>(resolved), as_result);
    if (auto ec = std::get<0>(connected)) co_return std::unexpected("connect: " + ec.message());
    if (!tls) co_return std::make_unique<Link>(std::move(socket), options.max_line_bytes);

    auto stream = std::make_unique<TlsStream>(std::move(socket), *tls);
    // The server name and the verification rules must be set before the handshake, which is when
    // they are used. The chain check alone would accept a valid certificate issued for another
    // host; the callback ties it to settings.server.
    if (!SSL_set_tlsext_host_name(stream->native_handle(), settings.server.c_str()))
        co_return std::unexpected(Failure("tls: cannot set server name"));
    stream->set_verify_mode(asio::ssl::verify_peer);
    stream->set_verify_callback(asio::ssl::host_name_verification(settings.server));
    auto shaken = co_await stream->async_handshake(asio::ssl::stream_base::client, as_result);
    if (auto ec = std::get<0>(shaken)) co_return std::unexpected("tls handshake: " + ec.message());
    co_return std::make_unique<Link>(std::move(stream), options.max_line_bytes);
}

// A message that cannot be written as one line is dropped here (the host objects
// refuse such messages before they are queued, so this is a last guard).
asio::awaitable<error_code> send(Link& link, const IrcMessage& message) {
    auto line = message.to_line();
    if (!line) {
        platform::log::warn("irc message dropped", {{"command", message.command}, {"error", line.error().text()}});
        // Reported as success so that the caller goes on. An error would count as a broken
        // connection, and write_channel would keep the message in held and fail on it again after
        // each reconnect.
        co_return error_code{};
    }
    co_return co_await link.write(*line);
}

// Waits for the pacer's leave to write the next line; false when cancelled.
asio::awaitable<bool> wait_turn(LinePacer& pacer) {
    const auto wait = pacer.wait(LinePacer::Clock::now());
    if (wait <= LinePacer::Clock::duration::zero()) co_return true;
    // The cast cuts off the fraction, so one millisecond is added to avoid waking before the line
    // is due: a wait of 1.7 ms becomes 1, then 2.
    co_return co_await platform::async::sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait) +
                                              std::chrono::milliseconds(1));
}

// Sends the parameters back unchanged: "PING :abc" is answered with "PONG :abc".
IrcMessage pong_for(const IrcMessage& ping) {
    IrcMessage pong;
    pong.command = cmd_pong;
    pong.params = ping.params;
    return pong;
}

// Registers and reads until the welcome, answering PING and trying another nickname
// when the server refuses one.
asio::awaitable<std::expected<void, Failure>> register_on(Link& link, const IrcSettings& settings) {
    if (settings.password) {
        IrcMessage pass;
        pass.command = "PASS";
        pass.params = {*settings.password};
        if (auto ec = co_await send(link, pass)) co_return std::unexpected("write: " + ec.message());
    }
    std::string nick = settings.nickname;
    IrcMessage user;
    user.command = "USER";
    user.params = {settings.username, "0", "*", settings.realname};
    if (auto ec = co_await send(link, IrcMessage::nick(nick))) co_return std::unexpected("write: " + ec.message());
    if (auto ec = co_await send(link, user)) co_return std::unexpected("write: " + ec.message());
    // There is no limit here on refused nicknames or skipped lines; the timer in session ends the
    // loop if no welcome comes.
    for (;;) {
        auto line = co_await link.read_line();
        if (!line) co_return std::unexpected("read: " + line.error());
        auto message = parse(*line);
        if (!message) continue;
        if (message->command == welcome) co_return std::expected<void, Failure>{};
        if (message->command == cmd_ping) {
            if (auto ec = co_await send(link, pong_for(*message))) co_return std::unexpected("write: " + ec.message());
        } else if (message->command == cmd_error) {
            co_return std::unexpected("server closed: " + (message->params.empty() ? "" : message->params.back()));
        } else if (std::ranges::find(nick_taken, message->command) != std::end(nick_taken)) {
            // Each refusal adds one underscore: bot, bot_, bot__. Only the local copy grows, so
            // the next connection starts again from the configured nickname.
            nick += '_';
            if (auto ec = co_await send(link, IrcMessage::nick(nick)))
                co_return std::unexpected("write: " + ec.message());
        }
    }
}

asio::awaitable<std::expected<std::unique_ptr<Link>, Failure>> connect_and_register(const IrcSettings& settings,
                                                                                    const ConnectionOptions& options,
                                                                                    asio::ssl::context* tls) {
    auto link = co_await open_link(settings, options, tls);
    if (!link) co_return std::unexpected(link.error());
    if (auto registered = co_await register_on(**link, settings); !registered)
        co_return std::unexpected(registered.error());
    co_return std::move(*link);
}

// After the welcome: answers PING until the connection breaks.
asio::awaitable<Failure> read_until_drop(Link& link, platform::async::Mutex<>& write_lock, LinePacer& pacer) {
    for (;;) {
        auto line = co_await link.read_line();
        if (!line) co_return "read: " + line.error();
        auto message = parse(*line);
        if (!message) continue;
        if (message->command == cmd_ping) {
            // The writer may be in the middle of a line, so the lock comes first. The writer waits
            // for its turn without holding it, so a PONG is not held up by the pacing.
            auto guard = co_await write_lock.lock();
            // A PONG is due at once; it still counts against the burst.
            pacer.sent(LinePacer::Clock::now());
            if (auto ec = co_await send(link, pong_for(*message))) co_return "write: " + ec.message();
        } else if (message->command == cmd_error) {
            co_return "server closed: " + (message->params.empty() ? "" : message->params.back());
        }
    }
}

struct ChannelEnded {};

// Joins the configured channels, then drains the writer channel onto the link one
// message at a time. The message in hand
// stays in `held` until it is written, so a drop does not lose it.
asio::awaitable<std::variant<ChannelEnded, Failure>> write_channel(Link& link, platform::async::Mutex<>& write_lock,
                                                                   const std::vector<std::string>& channels,
                                                                   platform::async::Receiver<IrcMessage>& writes,
                                                                   std::optional<IrcMessage>& held, LinePacer& pacer) {
    // The configured channels first, paced like everything after them.
    for (const auto& channel : channels) {
        const bool turn = co_await wait_turn(pacer);
        if (!turn) co_return Failure("cancelled");
        auto guard = co_await write_lock.lock();
        pacer.sent(LinePacer::Clock::now());
        if (auto ec = co_await send(link, IrcMessage::join(channel))) co_return Failure("write: " + ec.message());
    }
    for (;;) {
        // held may still carry a message whose write failed on the previous connection; sending it
        // before receiving another keeps the channel's order.
        if (!held) {
            held = co_await writes.recv();
            if (!held) co_return ChannelEnded{};
        }
        const bool turn = co_await wait_turn(pacer);
        if (!turn) co_return Failure("cancelled");
        auto guard = co_await write_lock.lock();
        pacer.sent(LinePacer::Clock::now());
        if (auto ec = co_await send(link, *held)) co_return Failure("write: " + ec.message());
        // Cleared only after send reports success; a failed or cancelled write leaves it set for
        // the next session.
        held.reset();
    }
}

// What run_connection needs to decide the next step: welcomed resets the backoff, channel_ended
// stops the loop, failure is the text to log. When channel_ended is set, welcomed is too and
// failure is empty.
struct SessionEnd {
    bool welcomed = false;
    bool channel_ended = false;
    Failure failure;
};

asio::awaitable<SessionEnd> session(const IrcSettings& settings, const ConnectionOptions& options,
                                    asio::ssl::context* tls, platform::async::Receiver<IrcMessage>& writes,
                                    std::optional<IrcMessage>& held) {
    // Named first: see CONTRIBUTING.md, "g++ 12 and coroutines".
    auto registering = connect_and_register(settings, options, tls);
    auto timeout = platform::async::sleep(options.register_timeout);
    // The operator || runs both, and once one has finished it cancels the other and waits for it
    // to stop. Index 1 means the sleep ended first.
    auto ready = co_await (std::move(registering) || std::move(timeout));
    if (ready.index() == 1) co_return SessionEnd{false, false, "registration timed out"};
    auto& link = std::get<0>(ready);
    if (!link) co_return SessionEnd{false, false, link.error()};
    platform::log::info("irc connected", {{"server", settings.server}, {"nick", settings.nickname}});

    // New for each connection, so a reconnect starts with a full burst. Both coroutines below hold
    // references to these locals, which works because || does not return until both have stopped.
    platform::async::Mutex<> write_lock;
    LinePacer pacer(options.pacing, LinePacer::Clock::now());
    auto reading = read_until_drop(**link, write_lock, pacer);
    auto writing = write_channel(**link, write_lock, settings.channels, writes, held, pacer);
    auto ended = co_await (std::move(reading) || std::move(writing));
    if (ended.index() == 0) co_return SessionEnd{true, false, std::get<0>(ended)};
    auto& writer_end = std::get<1>(ended);
    if (std::holds_alternative<ChannelEnded>(writer_end)) co_return SessionEnd{true, true, {}};
    co_return SessionEnd{true, false, std::get<Failure>(writer_end)};
}

}  // namespace

// With 5 lines and 2000 ms, room is 8 s. From time 0, four lines move due_ to 8 s, so may_go is 0
// and the fifth goes at once; that moves due_ to 10 s, and the sixth waits 2 s. An interval of
// zero or less switches pacing off.
LinePacer::Clock::duration LinePacer::wait(Clock::time_point now) const {
    if (options_.line_interval.count() <= 0) return Clock::duration::zero();
    // A line may go while the bucket still has room for it: the lines already
    // counted end no more than burst-1 intervals from now.
    const auto room =
        options_.line_interval * static_cast<std::int64_t>(std::max<std::size_t>(options_.burst_lines, 1) - 1);
    // A burst of 0 is treated as 1 above, which keeps the unsigned subtraction from wrapping
    // round.
    const auto may_go = due_ - room;
    return may_go > now ? may_go - now : Clock::duration::zero();
}

// Taking the later of due_ and now means idle time saves up no more than one full burst. A PONG
// pushes due_ on as well, so it delays the lines after it.
void LinePacer::sent(Clock::time_point now) { due_ = std::max(due_, now) + options_.line_interval; }

asio::awaitable<void> run_connection(IrcSettings settings, platform::async::Receiver<IrcMessage>& writes,
                                     ConnectionOptions options) {
    // One context serves all reconnects. It stays empty for plain TCP, and session then gets a
    // null pointer.
    std::optional<asio::ssl::context> tls;
    if (settings.tls) {
        tls.emplace(asio::ssl::context::tls_client);
        error_code ec;
        if (options.ca_file)
            tls->load_verify_file(*options.ca_file, ec);
        else
            tls->set_default_verify_paths(ec);
        if (ec) platform::log::error("irc tls setup failed", {{"server", settings.server}, {"error", ec.message()}});
        tls->set_verify_mode(asio::ssl::verify_peer);
    }
    std::optional<IrcMessage> held;
    auto backoff = options.initial_backoff;
    try {
        for (;;) {
            auto end = co_await session(settings, options, tls ? &*tls : nullptr, writes, held);
            if (end.channel_ended) co_return;
            // A cancel can come back from session as an ordinary failure, since errors are values
            // there. Without this check it would be logged as a lost connection.
            const auto cancel = co_await asio::this_coro::cancellation_state;
            if (cancel.cancelled() != asio::cancellation_type::none) co_return;  // the bot is stopping
            // A session that reached the welcome starts the delays afresh. With the default
            // options, failed attempts in a row wait 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is
            // cut to max_backoff.
            if (end.welcomed) backoff = options.initial_backoff;
            platform::log::warn(
                "irc connection lost",
                {{"server", settings.server}, {"error", end.failure}, {"retry_ms", std::to_string(backoff.count())}});
            // Awaited into a variable: see CONTRIBUTING.md, "g++ 12 and coroutines".
            const bool slept = co_await platform::async::sleep(backoff);
            if (!slept) co_return;
            backoff = std::min(backoff * 2, options.max_backoff);
        }
    } catch (const boost::system::system_error&) {
        // Cancelled: the bot is stopping.
    }
}

}  // namespace bot::irc
