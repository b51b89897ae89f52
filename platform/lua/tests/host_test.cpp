/*
 * Runs Lua chunks as entries on an io_context and checks what a script sees when it calls
 * synchronous and asynchronous host methods. The fixture builds a state, opens the standard
 * libraries and publishes a probe object as the global 'probe'; tests load a chunk, spawn it, run
 * the io_context until no work is left, then read script globals back as text. Globals persist
 * between entries of one state, so a later run can inspect or overwrite what an earlier one left.
 * Other tests cover cancellation, a strand executor, the instruction and memory limits, and
 * references dropped off-thread or after their state.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/lua/coroutine.hpp"
#include "platform/lua/host.hpp"

namespace asio = boost::asio;
using namespace platform::lua;

namespace {

struct Probe {
    std::string last_text;
    double last_number = 0;
    int calls = 0;
};

// Argument numbers skip self: in probe:echo('hi') the text is argument 1. Pushing with an explicit
// length keeps embedded zero bytes, and the returned 1 tells Lua how many values were pushed.
int echo(Probe& self, Args& args) {
    ++self.calls;
    self.last_text = args.string(1);
    lua_pushlstring(args.lua(), self.last_text.data(), self.last_text.size());
    return 1;
}

// Numeric strings are accepted as numbers, so add(1, '2.5') pushes 3.5.
int add(Probe&, Args& args) {
    lua_pushnumber(args.lua(), args.number(1) + args.number(2));
    return 1;
}

// Goes from script to host and back into script: the function is held as a reference, pushed again
// and called with no arguments. Exactly one result is requested, so a function that returns
// nothing would yield nil.
int call_back(Probe&, Args& args) {
    Ref fn = args.function(1);
    fn.push(args.lua());
    lua_call(args.lua(), 0, 1);
    return 1;
}

// A C++ exception from a method reaches the script's caller as an error carrying just the what()
// text.
int throws(Probe&, Args&) { throw std::runtime_error("host failure"); }

// Waits the given milliseconds, then answers the text twice, or fails with it.
Operation wait_then(const std::shared_ptr<Probe>&, Args& args) {
    // Arguments are read here, before the coroutine exists, so a bad one raises an ordinary
    // conversion error and no operation is started.
    std::string text = args.string(1);
    auto ms = std::chrono::milliseconds(static_cast<long>(args.number(2)));
    // This is a raw stack index, unlike the numbers given to args: self sits at 1, so the third
    // script argument is at 4. For probe:wait_then('boom', 1, true) the stack holds probe, 'boom',
    // 1, true. When the argument is left out this reads as false.
    bool fail = lua_toboolean(args.lua(), 4);
    // The lambda captures nothing and takes its inputs by value. Parameters are moved into the
    // coroutine frame and survive the suspension, whereas captures would live in a temporary
    // closure that is gone by the time the timer fires.
    return [](std::string text, std::chrono::milliseconds ms, bool fail) -> Operation {
        asio::steady_timer timer(co_await asio::this_coro::executor, ms);
        co_await timer.async_wait(asio::use_awaitable);
        if (fail) co_return std::unexpected(text);
        // Results are handed over as a function that pushes them later, once the wait is over. It
        // owns a copy of the text, and its return value is the number of values pushed, here 2.
        co_return Push([text](lua_State* L) {
            lua_pushstring(L, text.c_str());
            lua_pushstring(L, text.c_str());
            return 2;
        });
    }(std::move(text), ms, fail);
}

// Finishes at once: with no values, or failing with its argument when one is given.
Operation ready(const std::shared_ptr<Probe>&, Args& args) {
    std::optional<std::string> failure;
    // The count leaves self out: probe:ready() gives 0 and succeeds, probe:ready('x') gives 1 and
    // fails with 'x'.
    if (args.count() >= 1) failure = args.string(1);
    return [](std::optional<std::string> failure) -> Operation {
        if (failure) co_return std::unexpected(*failure);
        co_return Push{};
    }(std::move(failure));
}

// The strings registered here are the names that conversion errors report. They appear even when
// the call site supplies none, as in pcall(probe.echo, probe), which still names 'echo'.
Class<Probe> probe_class() {
    Class<Probe> cls("Probe");
    cls.method("echo", &echo)
        .method("add", &add)
        .method("call_back", &call_back)
        .method("throws", &throws)
        .async_method("wait_then", &wait_then)
        .async_method("ready", &ready);
    return cls;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { make_state({}); }

    // Replaces both the state and the probe, so a test can call it again to get other limits;
    // globals and references of the earlier state do not carry over. The libraries are opened
    // under protect, which turns a Lua error, such as running out of memory, into a failed result.
    void make_state(Limits limits) {
        state_ = State::create(io_.get_executor(), limits).value();
        probe_ = std::make_shared<Probe>();
        ASSERT_TRUE(state_->protect([](lua_State* L) { luaL_openlibs(L); }));
        ASSERT_TRUE(set_global(*state_, probe_class(), probe_, "probe"));
    }

    // Runs code as one entry; returns "" on success or the error text.
    std::string run(const std::string& code) {
        auto chunk = load_text(*state_, code, "test");
        if (!chunk) return "load: " + chunk.error().message;
        // Stays in place if the io_context runs out of work before the entry completes, which
        // tells a stuck entry apart from a successful one ("").
        std::string outcome = "not finished";
        // The completion handler and the entry refer to locals of this method. That holds because
        // io_.run() below returns after the outstanding work has finished.
        asio::co_spawn(io_, run_entry(*state_, *chunk), [&](std::exception_ptr e, std::expected<void, Error> r) {
            if (e)
                outcome = "exception";
            else
                outcome = r ? "" : r.error().message;
        });
        io_.run();
        // After run() has used up its work the io_context counts as stopped, and another run()
        // would return at once. Restarting lets one test call this method many times.
        io_.restart();
        return outcome;
    }

    // Reads the global directly on the main Lua state, outside any entry, and pops it again so the
    // stack stays level. Strings come back without quotes, and an unset global reads as "nil".
    std::string global_text(const char* name) {
        lua_getglobal(state_->lua(), name);
        std::string text = describe_value(state_->lua(), -1);
        lua_pop(state_->lua(), 1);
        return text;
    }

    // Declared first so that it is destroyed last: the state below was created with this context's
    // executor.
    asio::io_context io_;
    std::unique_ptr<State> state_;
    std::shared_ptr<Probe> probe_;
};

TEST_F(HostTest, plain_methods_convert_their_arguments_or_fail_naming_argument_and_method) {
    struct Case {
        const char* code;
        const char* error;  // "" when the call succeeds
    };
    // The case 'probe.echo' with a dot passes 'hi' as self, hence the hint about ':'. Errors
    // raised by host methods have no position in front, while the failed assignment to probe.name
    // comes from Lua itself and carries "test:1:", built from the chunk name given in run().
    const Case cases[] = {
        {"r = probe:echo('hi')", ""},
        {"r = probe:echo(12)", ""},
        {"r = probe:add(1, '2.5')", ""},
        {"probe:echo()", "bad argument #1 to 'echo' (string expected, got no value)"},
        {"probe:echo(nil)", "bad argument #1 to 'echo' (string expected, got nil)"},
        {"probe:echo({})", "bad argument #1 to 'echo' (string expected, got table)"},
        {"probe:add(1)", "bad argument #2 to 'add' (number expected, got no value)"},
        {"probe:add(1, 'x')", "bad argument #2 to 'add' (number expected, got string)"},
        {"probe:call_back(1)", "bad argument #1 to 'call_back' (function expected, got number)"},
        {"probe.echo('hi')", "calling 'echo' on bad self (host object expected, got string; use ':' to call a method)"},
        {"probe:throws()", "host failure"},
        {"probe.name = 1", "test:1: attempt to index a Probe value (global 'probe')"},
        {"r = getmetatable(probe)", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.code), c.error) << c.code;
    }
    run("r = probe:echo(12)");
    EXPECT_EQ(global_text("r"), "12");
    run("r = probe:add(1, '2.5')");
    EXPECT_EQ(global_text("r"), "3.5");
    // The script gets false in place of the real metatable, so it cannot reach or alter the
    // class's table through getmetatable.
    run("r = tostring(getmetatable(probe))");
    EXPECT_EQ(global_text("r"), "false");
    run("r = probe:call_back(function() return 'called' end)");
    EXPECT_EQ(global_text("r"), "called");
    // Conversion errors are ordinary Lua errors a script can catch.
    EXPECT_EQ(run("ok, r = pcall(probe.echo, probe)"), "");
    EXPECT_EQ(global_text("r"), "bad argument #1 to 'echo' (string expected, got no value)");
}

TEST_F(HostTest, asynchronous_method_resumes_the_script_with_its_values) {
    // Both pushed values arrive, and an empty Push means no values at all rather than one nil:
    // select('#', ...) counts 0.
    EXPECT_EQ(run("a, b = probe:wait_then('done', 5); n = select('#', probe:ready())"), "");
    EXPECT_EQ(global_text("a"), "done");
    EXPECT_EQ(global_text("b"), "done");
    EXPECT_EQ(global_text("n"), "0");
}

TEST_F(HostTest, asynchronous_method_error_is_a_lua_error_with_exactly_its_text) {
    EXPECT_EQ(run("probe:wait_then('db down: connection refused', 1, true)"), "db down: connection refused");
    EXPECT_EQ(run("ok, e = pcall(probe.wait_then, probe, 'boom', 1, true)"), "");
    EXPECT_EQ(global_text("ok"), "false");
    EXPECT_EQ(global_text("e"), "boom");
    // A conversion error comes before the operation exists.
    EXPECT_EQ(run("probe:wait_then('x')"), "bad argument #2 to 'wait_then' (number expected, got no value)");
}

// Each pass appends four items: the value count of an immediate success, a suspended success, an
// immediate failure and a suspended failure. Pass 1 gives 0, w1, now1, later1. A delay of 0 still
// goes through the executor, so those calls do suspend, and pcall has to work across that
// suspension.
TEST_F(HostTest, operations_that_finish_at_once_and_ones_that_suspend_mix_in_one_entry) {
    EXPECT_EQ(run(R"(
        local out = {}
        for i = 1, 3 do
            out[#out + 1] = select('#', probe:ready())
            out[#out + 1] = (probe:wait_then('w' .. i, 0))
            out[#out + 1] = select(2, pcall(probe.ready, probe, 'now' .. i))
            out[#out + 1] = select(2, pcall(probe.wait_then, probe, 'later' .. i, 0, true))
        end
        r = table.concat(out, ',')
    )"),
              "");
    EXPECT_EQ(global_text("r"), "0,w1,now1,later1,0,w2,now2,later2,0,w3,now3,later3");
    EXPECT_EQ(run("probe:ready('failed at once')"), "failed at once");
}

TEST_F(HostTest, suspended_entries_let_other_entries_run) {
    // The slow chunk appends 'a' and suspends for 30 ms; the fast one then appends 'b'; on
    // resuming, the slow one reads the global afresh and appends 'c'. A result of "abc" shows that
    // the wait did not block the thread.
    auto slow =
        load_text(*state_, "order = (order or '') .. 'a'; probe:wait_then('x', 30); order = order .. 'c'", "slow");
    auto fast = load_text(*state_, "order = (order or '') .. 'b'", "fast");
    int done = 0;
    auto finish = [&](std::exception_ptr, std::expected<void, Error> r) {
        EXPECT_TRUE(r);
        ++done;
    };
    asio::co_spawn(io_, run_entry(*state_, *slow), finish);
    asio::co_spawn(io_, run_entry(*state_, *fast), finish);
    io_.run();
    // Without this count an entry that never completed would go unnoticed, since the check inside
    // finish would not run for it.
    EXPECT_EQ(done, 2);
    EXPECT_EQ(global_text("order"), "abc");
}

TEST_F(HostTest, asynchronous_method_refuses_to_run_where_it_cannot_suspend) {
    // 'ready' would finish without waiting, yet it is still refused inside a coroutine the script
    // created. The refusal depends on where the call is made, not on whether this particular
    // operation suspends.
    EXPECT_EQ(run("co = coroutine.create(function() return probe:ready() end); ok, e = coroutine.resume(co)"), "");
    EXPECT_EQ(global_text("ok"), "false");
    EXPECT_NE(global_text("e").find("cannot call 'ready' here"), std::string::npos);
    // A script's own yield at the top of an entry has nobody to resume it.
    EXPECT_EQ(run("coroutine.yield()"), "attempt to yield from outside a coroutine");
}

TEST_F(HostTest, cancelled_entry_ends_without_running_on_and_state_stays_usable) {
    // The wait is 10 seconds and cancellation comes after 20 ms, so the assignment to 'reached'
    // could run only if the script were resumed past the cancelled call.
    auto chunk = load_text(*state_, "probe:wait_then('x', 10000); reached = true", "cancel");
    // Has to outlive the spawned entry, whose cancellation slot belongs to it.
    asio::cancellation_signal signal;
    std::string outcome;
    asio::co_spawn(io_, run_entry(*state_, *chunk),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, std::expected<void, Error> r) {
                       outcome = r ? "ok" : r.error().message;
                   }));
    asio::steady_timer timer(io_, std::chrono::milliseconds(20));
    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    io_.run();
    io_.restart();
    EXPECT_EQ(outcome, entry_cancelled);
    EXPECT_EQ(global_text("reached"), "nil");
    EXPECT_EQ(run("r = probe:echo('still here')"), "");
}

// Regression: with the entry driven on the state's strand under a cancellation slot
// (as a script runtime drives it), the runner resumes the script in place; a second
// suspending call made right then used to spawn a second runner over the same cancel
// slot and free the first one's cancellation state under it.
TEST_F(HostTest, suspending_calls_one_after_another_on_a_strand_under_a_cancellation_slot_share_one_runner) {
    auto strand = asio::make_strand(io_.get_executor());
    // Built by hand because make_state() uses the plain io_context executor. The entry below is
    // spawned on the same strand the state was created with.
    state_ = State::create(strand).value();
    ASSERT_TRUE(state_->protect([](lua_State* L) { luaL_openlibs(L); }));
    ASSERT_TRUE(set_global(*state_, probe_class(), probe_, "probe"));
    auto chunk = load_text(*state_,
                           "a = probe:wait_then('one', 1); b = probe:wait_then('two', 1); "
                           "c = probe:wait_then('three', 0)",
                           "strand");
    // No cancellation is ever emitted here; having a slot bound to the entry is what this test
    // needs.
    asio::cancellation_signal signal;
    std::string outcome = "not finished";
    asio::co_spawn(strand, run_entry(*state_, *chunk),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, std::expected<void, Error> r) {
                       outcome = r ? "" : r.error().message;
                   }));
    io_.run();
    io_.restart();
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(global_text("a") + global_text("b") + global_text("c"), "onetwothree");
}

TEST_F(HostTest, runaway_loop_is_stopped_even_when_it_catches_the_error) {
    // The second loop swallows the inner error with pcall and goes round again, so a limit that
    // raised its error just once would not end it.
    make_state(Limits{.memory_limit_bytes = 4 << 20, .instruction_budget = 100'000});
    EXPECT_EQ(run("while true do end"), instruction_budget_exceeded);
    EXPECT_EQ(run("while true do pcall(function() while true do end end) end"), instruction_budget_exceeded);
    // Each entry has its own budget: the next one runs.
    EXPECT_EQ(run("for i = 1, 1000 do end; r = probe:echo('next')"), "");
}

TEST_F(HostTest, allocation_bomb_is_stopped_and_memory_comes_back) {
    // The instruction budget is set high so that memory runs out first. Each string has over 100
    // bytes, so 2 MiB is used up after at most about 20,000 of the 1e9 passes. The second script
    // instead asks for 64 MiB in a single string.
    make_state(Limits{.memory_limit_bytes = 2 << 20, .instruction_budget = 50'000'000});
    const auto before = state_->memory_in_use();
    EXPECT_EQ(run("local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(100) .. i end"), memory_limit_exceeded);
    EXPECT_EQ(run("s = ('x'):rep(64 * 1024 * 1024)"), memory_limit_exceeded);
    // The table was local to a finished entry, so a full collection can reclaim it. The check
    // allows 64 KiB over the starting figure for what the runs leave behind.
    lua_gc(state_->lua(), LUA_GCCOLLECT);
    EXPECT_LT(state_->memory_in_use(), before + 64 * 1024);
    EXPECT_EQ(run("r = probe:echo('next')"), "");
}

TEST(RefTest, dropping_a_reference_on_another_thread_only_queues_it) {
    asio::io_context io;
    auto state = State::create(io.get_executor()).value();
    Ref ref;
    ASSERT_TRUE(state->protect([&](lua_State* L) {
        lua_pushstring(L, "kept");
        ref = state->ref_top(L);
    }));
    // Taken before the move below, since the test needs the registry slot number after ref has
    // given up its reference.
    const int id = ref.id();
    // A lua_State must not be used from two threads at once, so the drop records the slot in a
    // queue and leaves the registry alone. Joining makes the queue entry visible to the checks
    // that follow.
    std::thread([moved = std::move(ref)]() mutable { moved.reset(); }).join();
    EXPECT_EQ(state->release_queue()->size(), 1u);
    lua_rawgeti(state->lua(), LUA_REGISTRYINDEX, id);
    EXPECT_EQ(describe_value(state->lua(), -1), "kept");  // not released yet
    lua_pop(state->lua(), 1);

    // Run on the thread that uses the state; this is the step that empties the queue and frees the
    // registry slots.
    state->release_pending();
    EXPECT_EQ(state->release_queue()->size(), 0u);
    // The freed slot is handed out again.
    ASSERT_TRUE(state->protect([&](lua_State* L) {
        lua_pushstring(L, "next");
        ref = state->ref_top(L);
    }));
    EXPECT_EQ(ref.id(), id);
}

TEST(RefTest, references_outliving_their_state_are_dropped_quietly) {
    asio::io_context io;
    auto state = State::create(io.get_executor()).value();
    Ref ref;
    ASSERT_TRUE(state->protect([&](lua_State* L) {
        lua_pushstring(L, "x");
        ref = state->ref_top(L);
    }));
    // Held separately so the queue can still be examined once the state is gone. A drop after that
    // point adds nothing to it, as there is no registry left to release from.
    auto queue = state->release_queue();
    state.reset();
    ref.reset();
    EXPECT_EQ(queue->size(), 0u);
}

}  // namespace
