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

#include <chrono>
#include <cstdint>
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

struct ConnectionOptions {
    std::chrono::milliseconds initial_backoff{1000};
    std::chrono::milliseconds max_backoff{60000};
    // Connecting, the TLS handshake and registration together.
    std::chrono::milliseconds register_timeout{30000};
    // Longest line accepted from the server (IRCv3 tags included).
    std::size_t max_line_bytes = 16 * 1024;
    // A CA file to trust instead of the system's roots (tests).
    std::optional<std::string> ca_file;
};

boost::asio::awaitable<void> run_connection(IrcSettings settings, platform::async::Receiver<IrcMessage>& writes,
                                            ConnectionOptions options = {});

}  // namespace bot::irc
