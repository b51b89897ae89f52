#pragma once
// The script runtime: one bot's script in a Lua 5.4 state of its own.
//
// Every entry into the script (the main chunk, each timer callback) runs as a Lua
// coroutine on the bot's strand, with its own instruction budget; the state has a
// memory cap. An entry that fails (a script error, a broken limit) is reported
// through the runtime's ErrorReporter and ends alone: the bot's other entries and
// timers go on.
//
// The script's environment is sandboxed. It has the base functions (without
// dofile, loadfile and print; load takes text chunks only; collectgarbage answers
// only "collect", "count", "step" and "isrunning"; setmetatable refuses metatables
// with __gc, since finalizers run beyond the instruction budget), coroutine, table, string
// (without string.dump), math, utf8, and of os only os.time, os.clock and
// os.date. There is no io, package, require or debug.
//
// The budget of an entry covers all it does: its own instructions, those of the
// coroutines it resumes and of every __close and message handler it brings about,
// the steps of the pattern functions (our own matcher), the bytes library calls
// produce (lua::bytes_per_instruction) and the heap a "collect" or "step" walks.
// The coroutines the runtime drives cannot be resumed or closed by the script
// (platform/lua/library.hpp).
//
// A running bot's script finds its host objects as the globals kv, irc, log, http and
// timer (installed by BotManager, manager.cpp; see lua/api/).
//
// Timer channel: for each TimerEvent the runtime calls the function under its
// registry_key (with no arguments). A one-shot event ends there; a repeating one
// keeps its reference and calls again every interval_secs (at least 1.0) after the
// previous call has ended, until the bot stops.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bot/src/lua/api/timer.hpp"
#include "platform/async/channel.hpp"
#include "platform/lua/state.hpp"

namespace bot {

// Settings BOT_LUA_MEMORY_LIMIT_BYTES and BOT_LUA_INSTRUCTION_BUDGET (0: no limit),
// read in bot/src/settings.cpp.
struct RuntimeOptions {
    std::size_t memory_limit_bytes = 16 * 1024 * 1024;
    std::uint64_t instruction_budget = 10'000'000;
};

// Builds one host object in the bot's state (for instance as a global of the script).
using HostInstaller = std::function<std::expected<void, platform::lua::Error>(platform::lua::State&)>;

// Where script and callback errors go: (bot id, what failed, error text).
using ErrorReporter = std::function<void(std::string_view bot_id, std::string_view what, std::string_view error)>;

// The default reporter: the service log.
void report_to_service_log(std::string_view bot_id, std::string_view what, std::string_view error);

inline constexpr std::string_view script_chunk_name = "script";
inline constexpr std::string_view failed_to_load = "script failed to load";
inline constexpr std::string_view failed_in_main = "script failed";
inline constexpr std::string_view failed_in_timer = "timer callback failed";

// The shortest interval of a repeating timer.
inline constexpr double min_interval_secs = 1.0;

class ScriptRuntime {
public:
    // executor: the bot's strand; every touch of the state happens on it.
    static std::expected<std::unique_ptr<ScriptRuntime>, platform::lua::Error> create(
        boost::asio::any_io_executor executor, std::string bot_id, RuntimeOptions options,
        const std::vector<HostInstaller>& installers, ErrorReporter reporter = &report_to_service_log);
    ~ScriptRuntime();

    // Starts the main chunk, then serves the timer channel until it ends or this
    // coroutine is cancelled. Entries it started may still run when it returns.
    boost::asio::awaitable<void> run(std::string script, platform::async::Receiver<TimerEvent> timers);

    // Cancels every entry and repeating timer and waits for them to end. The Lua
    // state closes once the last of them has let go of it.
    boost::asio::awaitable<void> shutdown();

    platform::lua::State& state();

    struct Core;

private:
    explicit ScriptRuntime(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

// Installs the sandboxed standard library in a fresh state.
std::expected<void, platform::lua::Error> open_sandboxed_libs(platform::lua::State& state);

}  // namespace bot
