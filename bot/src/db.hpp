#pragma once
// The bot service's database access: the schema it needs, each bot's key-value rows
// and its stored log lines. Every statement binds its values as parameters.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/pg/pool.hpp"

namespace bot {

// One row of the bot key-value table.
struct BotKv {
    std::string bot_id;
    std::string key;
    std::string value;
    // The table keeps microseconds; the instant is in UTC.
    std::chrono::sys_time<std::chrono::microseconds> updated_at;
};

// One schema step: the SQL files of bot/migrations, in the order of their names.
struct Migration {
    std::string_view name;
    std::string_view sql;
};
const std::vector<Migration>& migrations();

// Brings the schema up to date: runs, in order, every migration the database has not
// recorded yet, all in one transaction under an advisory lock, so several instances
// starting at once apply each step once. Safe to call at every start.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> apply_migrations(platform::pg::Pool pool);

// The row of that bot and key, if stored.
boost::asio::awaitable<std::expected<std::optional<BotKv>, platform::pg::Error>> kv_get(platform::pg::Pool pool,
                                                                                        std::string bot_id,
                                                                                        std::string key);
// Stores the value for that bot and key, replacing an earlier one.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> kv_set(platform::pg::Pool pool, std::string bot_id,
                                                                        std::string key, std::string value);
// Removes the row of that bot and key; removing a key that is not stored succeeds.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> kv_delete(platform::pg::Pool pool, std::string bot_id,
                                                                           std::string key);
// Every row of that bot, in the order the database returns them.
boost::asio::awaitable<std::expected<std::vector<BotKv>, platform::pg::Error>> kv_list(platform::pg::Pool pool,
                                                                                       std::string bot_id);

// Stores one log line of that bot.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> insert_log(platform::pg::Pool pool, std::string bot_id,
                                                                            std::string level, std::string message);

}  // namespace bot
