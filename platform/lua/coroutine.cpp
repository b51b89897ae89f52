#include "platform/lua/coroutine.hpp"

#include <exception>
#include <string>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/lua/host.hpp"
#include "platform/lua/library.hpp"

namespace platform::lua {

namespace {

constexpr std::string_view yield_outside_coroutine = "attempt to yield from outside a coroutine";

// Ends a Lua coroutine however its driver ends (finished, failed or cancelled while
// suspended): closes its pending to-be-closed variables, detaches it from the driver
// and lets the registry drop it.
struct ThreadGuard {
    State& state;
    lua_State* thread;
    Ref anchor;
    std::uint64_t* remaining;
    detail::EntrySlot& slot;

    ~ThreadGuard() {
        detail::stop_runner(slot);
        detail::entry_slot(thread) = nullptr;
        // A thread cancelled while suspended still holds its to-be-closed variables;
        // their __close runs here on what is left of the entry's budget (nothing, when
        // the budget ended it: they fail at their first instruction).
        state.begin_slice(thread, *remaining);
        lua_resetthread(thread);
        state.end_slice();
        anchor.reset();
        state.release_pending();
    }
};

// Suspends until the slot's operation has ended. Cancelling the wait cancels the operation.
boost::asio::awaitable<void> wait_for_outcome(detail::EntrySlot& slot) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&slot](auto handler) {
            auto cancel = boost::asio::get_associated_cancellation_slot(handler);
            if (cancel.is_connected())
                cancel.assign([&slot](boost::asio::cancellation_type type) { slot.cancel.emit(type); });
            slot.waiter = [handler = std::move(handler), cancel]() mutable {
                if (cancel.is_connected()) cancel.clear();
                boost::asio::dispatch(std::move(handler));
            };
        },
        boost::asio::use_awaitable);
}

}  // namespace

std::expected<Ref, Error> load_text(State& state, std::string_view code, std::string_view chunk_name) {
    Ref chunk;
    std::string failure;
    std::string name(1, '=');  // "=name": error messages show the name as given
    name.append(chunk_name);
    auto loaded = state.protect([&](lua_State* L) {
        if (luaL_loadbufferx(L, code.data(), code.size(), name.c_str(), "t") != LUA_OK) {
            failure = describe_value(L, -1);
            return;
        }
        chunk = state.ref_top(L);
    });
    if (!loaded) return std::unexpected(loaded.error());
    if (!failure.empty()) return std::unexpected(Error{std::move(failure)});
    return chunk;
}

boost::asio::awaitable<std::expected<void, Error>> run_entry(State& state, const Ref& fn) {
    auto slot = std::make_shared<detail::EntrySlot>();
    lua_State* thread = nullptr;
    Ref anchor;
    auto made = state.protect([&](lua_State* L) {
        thread = lua_newthread(L);
        anchor = state.ref_top(L);  // keeps the coroutine alive while it is suspended
        fn.push(L);
        detail::wrap_thread_body(L);
        lua_xmove(L, thread, 1);
    });
    if (!made) co_return std::unexpected(made.error());

    std::uint64_t remaining = state.limits().instruction_budget;
    detail::entry_slot(thread) = slot.get();
    ThreadGuard guard{state, thread, std::move(anchor), &remaining, *slot};
    state.clear_memory_limit_hit();

    for (;;) {
        state.begin_slice(thread, remaining);
        int results = 0;
        const int status = lua_resume(thread, nullptr, 0, &results);
        remaining = state.end_slice();

        if (status == LUA_OK) co_return std::expected<void, Error>{};
        if (status != LUA_YIELD) {
            // Once the budget is spent, whatever the script made of the failure (caught
            // it, raised its own, ran out of memory) the entry ended for the budget.
            if (state.budget_exhausted()) co_return std::unexpected(Error{std::string(instruction_budget_exceeded)});
            if (status == LUA_ERRMEM) co_return std::unexpected(Error{std::string(memory_limit_exceeded)});
            co_return std::unexpected(Error{describe_value(thread, -1)});
        }

        lua_pop(thread, results);
        if (!slot->pending && !slot->result) co_return std::unexpected(Error{std::string(yield_outside_coroutine)});
        if (slot->pending) {
            try {
                co_await wait_for_outcome(*slot);
            } catch (const std::exception&) {
                co_return std::unexpected(Error{std::string(entry_cancelled)});
            }
        }
        const auto cancel = co_await boost::asio::this_coro::cancellation_state;
        if (cancel.cancelled() != boost::asio::cancellation_type::none)
            co_return std::unexpected(Error{std::string(entry_cancelled)});
    }
}

}  // namespace platform::lua
