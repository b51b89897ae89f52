#pragma once
// A bot's IRC connection and its writer.
//
// run_connection keeps the bot connected: it connects (plain TCP, or TLS with the
// server's certificate verified against the system's roots and the host name, SNI
// set), registers (PASS when a password is set, NICK, USER), answers PING, and
// once the server has welcomed it (001) joins the configured channels and drains
// the IRC writer channel onto the connection one message at a time. Nothing is
// written from the channel before the welcome. After a drop it reconnects with a
// doubling backoff; messages queued meanwhile wait in the channel, and a message
// whose write failed is written again on the next connection.
// It returns when every sender of the channel is gone, or when cancelled.
//
// After the welcome the writer is paced as servers expect of a client (RFC 1459
// §8.10): a short burst, then one line per interval (LinePacer). The JOINs of the
// welcome and the channel's messages wait for their turn; a PONG never waits, but
// counts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bot/src/irc/message.hpp"
#include "platform/async/channel.hpp"

namespace bot::irc {

struct IrcSettings {
    std::string server;
    std::uint16_t port = 6667;
    bool tls = false;
    std::string nickname;
    std::vector<std::string> channels;  // joined on every welcome
    std::optional<std::string> password;
    std::string username = "bot";
    std::string realname = "bot";
};

// Settings BOT_IRC_BURST_LINES and BOT_IRC_LINE_INTERVAL_MS (read in
// bot/src/settings.cpp). The defaults stay within
// what public networks accept of a client (several end a connection that keeps
// sending faster with "Excess Flood").
struct PacingOptions {
    std::size_t burst_lines = 5;
    std::chrono::milliseconds line_interval{2000};  // 0: no pacing
};

// A token bucket over lines: `burst_lines` may go at once, then one every
// `line_interval`. Time is passed in, so it can be driven by a fake clock.
class LinePacer {
public:
    using Clock = std::chrono::steady_clock;
    LinePacer(PacingOptions options, Clock::time_point now) : options_(options), due_(now) {}
    // How long a line must wait from `now` before it may go.
    Clock::duration wait(Clock::time_point now) const;
    // Counts one line sent at `now` (also one that did not wait for its turn).
    void sent(Clock::time_point now);

private:
    PacingOptions options_;
    // When the bucket would be full again: each line pushes it one interval on.
    Clock::time_point due_;
};

struct ConnectionOptions {
    std::chrono::milliseconds initial_backoff{1000};
    std::chrono::milliseconds max_backoff{60000};
    // Connecting, the TLS handshake and registration together.
    std::chrono::milliseconds register_timeout{30000};
    // Longest line accepted from the server, IRCv3 tags and CR LF included.
    std::size_t max_line_bytes = 16 * 1024;
    PacingOptions pacing;
    // A CA file to trust instead of the system's roots (tests).
    std::optional<std::string> ca_file;
};

boost::asio::awaitable<void> run_connection(IrcSettings settings, platform::async::Receiver<IrcMessage>& writes,
                                            ConnectionOptions options = {});

}  // namespace bot::irc
