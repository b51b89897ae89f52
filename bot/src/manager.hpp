#pragma once
// The registry of running bots.
//
// A running bot is one task on a strand of its own, holding its script runtime (one
// Lua state with the bot's host objects), its IRC connection and writer, and its
// channels. Stopping a bot ends all of them: its entries and repeating timers are
// cancelled, its connection closes and its Lua state is closed.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bot/src/irc/connection.hpp"
#include "bot/src/log_entry.hpp"
#include "bot/src/lua/api/http.hpp"
#include "bot/src/lua/runtime.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "platform/pg/pool.hpp"

namespace bot {

struct StopSignal {};

struct BotHandle {
    platform::async::Sender<StopSignal> stop_tx;
    // Each (target, text) pair becomes a PRIVMSG on the bot's connection.
    platform::async::Sender<std::pair<std::string, std::string>> msg_tx;
    platform::async::Task task;
};

struct BotConfig {
    std::string id;
    std::string script;
    irc::IrcSettings irc;
};

struct ManagerOptions {
    RuntimeOptions runtime;
    HttpApiOptions http;
    irc::ConnectionOptions connection;
    // The writer channel holds lines of at most 512 bytes; what waits beyond it is
    // counted against the bot's memory limit (lua/api/irc.hpp).
    std::size_t irc_channel_capacity = 64;
    std::size_t timer_channel_capacity = 256;
    std::size_t msg_channel_capacity = 64;
    std::size_t log_channel_capacity = 256;
    // How long a stopping bot may take before it is cancelled outright.
    std::chrono::milliseconds stop_grace{5000};
    ErrorReporter reporter = &report_to_service_log;
};

struct ManagerError {
    std::string message;
    const std::string& text() const { return message; }
};

class BotManager {
public:
    BotManager(boost::asio::any_io_executor executor, platform::pg::Pool db, platform::http::Client http_client,
               ManagerOptions options = {});
    ~BotManager();
    BotManager(const BotManager&) = delete;
    BotManager& operator=(const BotManager&) = delete;

    platform::async::RwLock<std::map<std::string, BotHandle>> bots;
    platform::async::RwLock<std::map<std::string, platform::async::BroadcastSender<LogEntry>>> log_channels;
    // For the bots' key-value and log objects and their HTTP fetches. Each bot has an
    // HTTP rate limiter of its own (manager.cpp), so one bot cannot use up another's.
    platform::pg::Pool db;
    platform::http::Client http_client;

    // Starts a bot; fails when a bot with that id runs already.
    boost::asio::awaitable<std::expected<void, ManagerError>> start_bot(BotConfig config);
    // Stops a bot and waits for it to end; false when no such bot runs.
    boost::asio::awaitable<bool> stop_bot(std::string id);
    boost::asio::awaitable<void> stop_all();

private:
    boost::asio::any_io_executor executor_;
    ManagerOptions options_;
};

}  // namespace bot
