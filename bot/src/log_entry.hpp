#pragma once

#include <string>

namespace bot {

// One line of a bot's log as streamed to listeners on the bot's log channel.
struct LogEntry {
    std::string bot_id;
    std::string level;  // "info", "warn" or "error"
    std::string message;
    std::string timestamp;
    bool operator==(const LogEntry&) const = default;
};

}  // namespace bot
