#include "platform/lua/host.hpp"

#include <cstdlib>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::lua {

void raise(lua_State* L, std::string_view text) {
    lua_pushlstring(L, text.data(), text.size());
    lua_error(L);
    std::abort();  // lua_error never returns
}

void Args::type_error(int n, const char* expected) const {
    const char* got = lua_type(L_, n + 1) == LUA_TNONE ? "no value" : luaL_typename(L_, n + 1);
    lua_pushfstring(L_, "bad argument #%d to '%s' (%s expected, got %s)", n, method_.c_str(), expected, got);
    lua_error(L_);
    std::abort();
}

std::string_view Args::text(int n) const {
    const int idx = n + 1;
    const int type = lua_type(L_, idx);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) type_error(n, "string");
    std::size_t len = 0;
    const char* s = lua_tolstring(L_, idx, &len);
    return {s, len};
}

double Args::number(int n) const {
    int ok = 0;
    const lua_Number value = lua_tonumberx(L_, n + 1, &ok);
    if (!ok) type_error(n, "number");
    return static_cast<double>(value);
}

Ref Args::function(int n) const {
    const int idx = n + 1;
    if (lua_type(L_, idx) != LUA_TFUNCTION) type_error(n, "function");
    lua_pushvalue(L_, idx);
    return state().ref_top(L_);
}

namespace detail {

void bad_self(lua_State* L, const std::string& method) {
    const char* got = lua_type(L, 1) == LUA_TNONE ? "no value" : luaL_typename(L, 1);
    lua_pushfstring(L, "calling '%s' on bad self (host object expected, got %s; use ':' to call a method)",
                    method.c_str(), got);
    lua_error(L);
    std::abort();
}

void closed_object(lua_State* L, const std::string& method) {
    lua_pushfstring(L, "calling '%s' on a closed host object", method.c_str());
    lua_error(L);
    std::abort();
}

void not_suspendable(lua_State* L, const std::string& method) {
    lua_pushfstring(L,
                    "cannot call '%s' here: it suspends the script, which is only possible outside "
                    "coroutines the script made itself and outside C-call boundaries",
                    method.c_str());
    lua_error(L);
    std::abort();
}

namespace {

// Waits until start_operation or stop_runner resumes the runner.
boost::asio::awaitable<void> park(EntrySlot& slot) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&slot](auto handler) {
            slot.runner = [handler = std::move(handler)]() mutable { boost::asio::dispatch(std::move(handler)); };
        },
        boost::asio::use_awaitable);
}

struct RunnerAlive {
    EntrySlot& slot;
    ~RunnerAlive() { slot.runner_alive = false; }
};

boost::asio::awaitable<void> run_operations(std::shared_ptr<EntrySlot> slot) {
    RunnerAlive alive{*slot};
    for (;;) {
        if (!slot->next && !slot->stopping) co_await park(*slot);
        if (slot->stopping) co_return;
        if (!slot->next) continue;
        Operation operation = std::move(*slot->next);
        slot->next.reset();
        AsyncResult result;
        try {
            result = co_await std::move(operation);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        slot->result = std::move(result);
        slot->pending = false;
        if (slot->waiter) {
            auto resume = std::exchange(slot->waiter, nullptr);
            resume();
        }
    }
}

}  // namespace

void start_operation(lua_State* L, EntrySlot& slot, Operation op) {
    slot.result.reset();
    slot.pending = true;
    slot.next.emplace(std::move(op));
    if (slot.runner) {
        auto resume = std::exchange(slot.runner, nullptr);
        resume();  // on the state's executor: runs the operation here until it first suspends
        return;
    }
    // Not parked but alive: it is resuming the script with the previous outcome, and
    // takes this operation as soon as that returns to it.
    if (slot.runner_alive) return;
    // The runner takes the operation as soon as it starts, which is here and now when
    // the call runs on the state's executor.
    slot.runner_alive = true;
    boost::asio::co_spawn(State::from(L).executor(), run_operations(slot.shared_from_this()),
                          boost::asio::bind_cancellation_slot(slot.cancel.slot(), boost::asio::detached));
}

void stop_runner(EntrySlot& slot) {
    slot.stopping = true;
    slot.next.reset();
    if (slot.runner) {
        auto resume = std::exchange(slot.runner, nullptr);
        resume();
    }
}

int finish_operation(lua_State* L, EntrySlot& slot) {
    // Only the driver resumes an entry, once the outcome is in; anything else that
    // wakes the thread finds no result and gets an error, never an empty slot.
    if (!slot.result) raise(L, "a host method was resumed before its operation ended");
    AsyncResult result = std::move(*slot.result);
    slot.result.reset();
    if (!result) raise(L, result.error());
    if (!*result) return 0;
    return guarded(L, [&] { return (*result)(L); });
}

int async_continue(lua_State* L, int, lua_KContext ctx) {
    return finish_operation(L, *reinterpret_cast<EntrySlot*>(ctx));
}

}  // namespace detail

}  // namespace platform::lua
