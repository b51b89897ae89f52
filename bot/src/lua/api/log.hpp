#pragma once
// The script's logging: "info", "warn" and "error" store the line in the bot log
// table, then stream it as a LogEntry to whoever listens on the bot's log channel at
// that moment. Both steps are best-effort: the script always resumes with no values.

#include <string>
#include <string_view>

#include "bot/src/log_entry.hpp"
#include "bot/src/lua/runtime.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/pg/pool.hpp"

namespace bot {

inline constexpr std::string_view level_info = "info";
inline constexpr std::string_view level_warn = "warn";
inline constexpr std::string_view level_error = "error";

struct LogApi {
    platform::pg::Pool db;
    std::string bot_id;
    platform::async::BroadcastSender<LogEntry> log_tx;
};

// Stores the line, then broadcasts it; never fails.
boost::asio::awaitable<void> log_impl(LogApi& api, std::string level, std::string message);

// The entry's JSON form: compact, exactly "bot_id", "level", "message", "timestamp" in
// that order, with only the escapes JSON requires. Bytes that are not UTF-8 become
// U+FFFD, so the text is always valid JSON.
std::string to_json(const LogEntry& entry);

// Installs a LogApi as the script's global "log".
HostInstaller log_api_installer(platform::pg::Pool db, std::string bot_id,
                                platform::async::BroadcastSender<LogEntry> log_tx);

}  // namespace bot
