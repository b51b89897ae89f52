#include "bot/src/lua/api/log.hpp"

#include <chrono>
#include <utility>

#include <boost/json.hpp>

#include "bot/src/db.hpp"
#include "platform/lua/host.hpp"
#include "platform/util/time.hpp"
#include "platform/util/utf8.hpp"

namespace bot {

namespace {

namespace lua = platform::lua;
using boost::asio::awaitable;

constexpr const char* log_global = "log";

awaitable<lua::AsyncResult> log_op(std::shared_ptr<LogApi> self, std::string_view level, std::string message) {
    co_await log_impl(*self, std::string(level), std::move(message));
    co_return lua::Push{};
}

lua::Operation info(const std::shared_ptr<LogApi>& self, lua::Args& args) {
    return log_op(self, level_info, args.string(1));
}
lua::Operation warn(const std::shared_ptr<LogApi>& self, lua::Args& args) {
    return log_op(self, level_warn, args.string(1));
}
lua::Operation error(const std::shared_ptr<LogApi>& self, lua::Args& args) {
    return log_op(self, level_error, args.string(1));
}

const lua::Class<LogApi>& log_class() {
    static const lua::Class<LogApi> cls = [] {
        lua::Class<LogApi> c("LogApi");
        c.async_method("info", &info).async_method("warn", &warn).async_method("error", &error);
        return c;
    }();
    return cls;
}

}  // namespace

awaitable<void> log_impl(LogApi& api, std::string level, std::string message) {
    // Stored first, so a listener never sees a line before its row was written (or
    // failed to be); the outcome is dropped either way.
    auto stored = co_await insert_log(api.db, api.bot_id, level, message);
    (void)stored;
    LogEntry entry{api.bot_id, std::move(level), std::move(message),
                   platform::util::log_timestamp(std::chrono::system_clock::now())};
    // No listener: the entry comes back and is dropped.
    (void)api.log_tx.send(std::move(entry));
}

std::string to_json(const LogEntry& entry) {
    boost::json::object out;
    out.reserve(4);
    out.emplace("bot_id", platform::util::utf8_lossy(entry.bot_id));
    out.emplace("level", platform::util::utf8_lossy(entry.level));
    out.emplace("message", platform::util::utf8_lossy(entry.message));
    out.emplace("timestamp", platform::util::utf8_lossy(entry.timestamp));
    return boost::json::serialize(out);
}

HostInstaller log_api_installer(platform::pg::Pool db, std::string bot_id,
                                platform::async::BroadcastSender<LogEntry> log_tx) {
    return [db = std::move(db), bot_id = std::move(bot_id), log_tx = std::move(log_tx)](lua::State& state) {
        return lua::set_global(state, log_class(), std::make_shared<LogApi>(LogApi{db, bot_id, log_tx}), log_global);
    };
}

}  // namespace bot
