#include "bot/src/lua/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/async/task.hpp"
#include "platform/log/log.hpp"
#include "platform/lua/coroutine.hpp"
#include "platform/lua/library.hpp"

namespace bot {

namespace lua = platform::lua;
namespace asio = boost::asio;

struct ScriptRuntime::Core {
    asio::any_io_executor executor;
    std::string bot_id;
    ErrorReporter reporter;
    std::unique_ptr<lua::State> state;
    std::vector<platform::async::Task> tasks;
    bool stopping = false;

    void start(asio::awaitable<void> work) {
        if (stopping) return;
        std::erase_if(tasks, [](const platform::async::Task& t) { return t.is_finished(); });
        tasks.push_back(platform::async::spawn(executor, std::move(work)));
    }

    void report(std::string_view what, const lua::Error& error) {
        if (error.message == lua::entry_cancelled) return;
        reporter(bot_id, what, error.message);
    }
};

namespace {

constexpr const char* removed_globals[] = {"dofile", "loadfile", "print", "warn"};
constexpr const char* kept_os_functions[] = {"time", "clock", "date"};
constexpr const char* allowed_gc_options[] = {"collect", "count", "step", "isrunning"};

// The compiler reads through a chunk once, comments and blanks included, which it
// keeps nothing of: a chunk's length is paid for before it is compiled, one
// instruction per lua::bytes_per_instruction bytes.
void charge_source(lua_State* L, std::size_t bytes) {
    auto& state = lua::State::from(L);
    if (!state.charge(bytes / lua::bytes_per_instruction)) state.raise_budget_exceeded(L);
}

// Each piece a script's reader function gives load; upvalue 1 is the reader.
int charged_reader(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_call(L, 0, 1);
    if (lua_type(L, -1) == LUA_TSTRING) charge_source(L, lua_rawlen(L, -1));
    return 1;
}

// load with the mode forced to text: a binary chunk is refused like any load error.
int sandboxed_load(lua_State* L) {
    if (lua_type(L, 1) == LUA_TSTRING) {
        charge_source(L, lua_rawlen(L, 1));
    } else if (lua_type(L, 1) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushcclosure(L, &charged_reader, 1);
        lua_replace(L, 1);
    }
    if (lua_gettop(L) < 3) lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int sandboxed_collectgarbage(lua_State* L) {
    const char* option = luaL_optstring(L, 1, "collect");
    const bool allowed =
        std::ranges::any_of(allowed_gc_options, [&](const char* o) { return std::string_view(o) == option; });
    if (!allowed) return luaL_error(L, "collectgarbage option '%s' is not available", option);
    // A collection (or a step, which may finish one) walks the heap: it is paid for,
    // by the heap's size, before it runs.
    const std::string_view chosen(option);
    if (chosen == "collect" || chosen == "step") {
        auto& state = lua::State::from(L);
        if (!state.charge_collection()) state.raise_budget_exceeded(L);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// Finalizers run with debug hooks off, so the instruction budget could not stop one
// that never ends: scripts get no __gc. Lua marks an object for finalization only
// when its metatable has __gc at the time it is set, so checking here suffices.
int sandboxed_setmetatable(lua_State* L) {
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL) return luaL_error(L, "__gc metamethods are not available to scripts");
        lua_pop(L, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

void wrap_global(lua_State* L, const char* name, lua_CFunction wrapper) {
    lua_getglobal(L, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setglobal(L, name);
}

// Setting up a state (the libraries, the sandbox's wrappers, the host objects, the
// compiler's work on the script) leaves garbage that an idle bot would otherwise keep
// until its heap grew enough to start a cycle, which an idle bot never does.
void collect_garbage(lua::State& state) {
    (void)state.protect([](lua_State* L) { lua_gc(L, LUA_GCCOLLECT); });
}

asio::awaitable<void> call_main(std::shared_ptr<ScriptRuntime::Core> core, lua::Ref fn) {
    auto outcome = co_await lua::run_entry(*core->state, fn);
    if (!outcome) {
        core->report(failed_in_main, outcome.error());
        co_return;
    }
    collect_garbage(*core->state);
}

asio::awaitable<void> call_once(std::shared_ptr<ScriptRuntime::Core> core, lua::Ref fn, std::string_view what) {
    auto outcome = co_await lua::run_entry(*core->state, fn);
    if (!outcome) core->report(what, outcome.error());
}

std::chrono::steady_clock::duration interval_of(double secs) {
    // NaN and anything below the floor become the floor.
    const double s = std::isnan(secs) ? min_interval_secs : std::max(secs, min_interval_secs);
    const double max_ms = static_cast<double>(std::chrono::milliseconds::max().count() / 2);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(s * 1000.0, max_ms)));
}

asio::awaitable<void> call_repeatedly(std::shared_ptr<ScriptRuntime::Core> core, lua::Ref fn, double interval_secs) {
    const auto interval = interval_of(interval_secs);
    for (;;) {
        auto outcome = co_await lua::run_entry(*core->state, fn);
        if (!outcome) {
            if (outcome.error().message == lua::entry_cancelled) co_return;
            core->report(failed_in_timer, outcome.error());
        }
        // Awaited into a variable: see CONTRIBUTING.md, "g++ 12 and coroutines".
        const bool slept = co_await platform::async::sleep(interval);
        if (!slept) co_return;
    }
}

}  // namespace

void report_to_service_log(std::string_view bot_id, std::string_view what, std::string_view error) {
    platform::log::warn(what, {{"bot_id", std::string(bot_id)}, {"error", std::string(error)}});
}

std::expected<void, lua::Error> open_sandboxed_libs(lua::State& state) {
    auto opened = state.protect([](lua_State* L) {
        const luaL_Reg libs[] = {
            {LUA_GNAME, luaopen_base},        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
            {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},    {LUA_UTF8LIBNAME, luaopen_utf8},
        };
        for (const auto& lib : libs) {
            luaL_requiref(L, lib.name, lib.func, 1);
            lua_pop(L, 1);
        }
        for (const char* name : removed_globals) {
            lua_pushnil(L);
            lua_setglobal(L, name);
        }
        wrap_global(L, "load", &sandboxed_load);
        wrap_global(L, "collectgarbage", &sandboxed_collectgarbage);
        wrap_global(L, "setmetatable", &sandboxed_setmetatable);

        lua_getglobal(L, LUA_STRLIBNAME);
        lua_pushnil(L);
        lua_setfield(L, -2, "dump");
        lua_pop(L, 1);

        // Only the clock functions of os; the full library stays out of the script's reach,
        // and out of the loaded-modules table too, so that a collection frees it.
        lua_pushcfunction(L, luaopen_os);
        lua_call(L, 0, 1);
        lua_createtable(L, 0, 3);
        for (const char* name : kept_os_functions) {
            lua_getfield(L, -2, name);
            lua_setfield(L, -2, name);
        }
        lua_setglobal(L, LUA_OSLIBNAME);
        lua_pop(L, 1);
    });
    if (!opened) return opened;
    // xpcall, the coroutine functions and the pattern functions that keep the budget.
    return lua::open_budgeted_library(state);
}

std::expected<std::unique_ptr<ScriptRuntime>, lua::Error> ScriptRuntime::create(
    asio::any_io_executor executor, std::string bot_id, RuntimeOptions options,
    const std::vector<HostInstaller>& installers, ErrorReporter reporter) {
    auto state = lua::State::create(executor, lua::Limits{.memory_limit_bytes = options.memory_limit_bytes,
                                                          .instruction_budget = options.instruction_budget});
    if (!state) return std::unexpected(state.error());
    if (auto opened = open_sandboxed_libs(**state); !opened) return std::unexpected(opened.error());
    for (const auto& install : installers) {
        if (auto installed = install(**state); !installed) return std::unexpected(installed.error());
    }
    auto core = std::make_shared<Core>();
    core->executor = std::move(executor);
    core->bot_id = std::move(bot_id);
    core->reporter = std::move(reporter);
    core->state = std::move(*state);
    collect_garbage(*core->state);
    return std::unique_ptr<ScriptRuntime>(new ScriptRuntime(std::move(core)));
}

ScriptRuntime::~ScriptRuntime() {
    // Whatever still runs gets cancelled; the state goes with the last of them.
    core_->stopping = true;
    for (auto& task : core_->tasks) task.abort();
}

lua::State& ScriptRuntime::state() { return *core_->state; }

asio::awaitable<void> ScriptRuntime::run(std::string script, platform::async::Receiver<TimerEvent> timers) {
    auto chunk = lua::load_text(*core_->state, script, script_chunk_name);
    if (!chunk) {
        core_->report(failed_to_load, chunk.error());
    } else {
        collect_garbage(*core_->state);
        core_->start(call_main(core_, std::move(*chunk)));
    }
    for (;;) {
        std::optional<TimerEvent> event;
        try {
            event = co_await timers.recv();
        } catch (const std::exception&) {
            co_return;  // cancelled: the bot is stopping
        }
        if (!event) co_return;
        core_->state->release_pending();
        if (event->repeating)
            core_->start(call_repeatedly(core_, std::move(event->registry_key), event->interval_secs));
        else
            core_->start(call_once(core_, std::move(event->registry_key), failed_in_timer));
    }
}

asio::awaitable<void> ScriptRuntime::shutdown() {
    core_->stopping = true;
    for (auto& task : core_->tasks) task.abort();
    for (auto& task : core_->tasks) co_await task.join();
    core_->tasks.clear();
}

}  // namespace bot
