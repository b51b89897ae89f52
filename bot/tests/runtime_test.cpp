/*
 * Runs small Lua scripts, in a new ScriptHarness for each case, and judges them by the globals
 * they set and the failures collected in `reported`. The tests cover the sandbox, the instruction
 * and memory limits, compile errors, timer events and shutdown. A script is started first and its
 * functions are then fired by name; the io context has to run after that before their effect on a
 * global can be read.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "bot/tests/harness.hpp"
#include "platform/lua/host.hpp"

namespace {

using bot_test::ScriptHarness;
using namespace std::chrono_literals;

TEST(RuntimeTest, sandbox_leaves_out_everything_that_reaches_past_the_script) {
    const char* must_hold[] = {
        "io == nil",
        "os.execute == nil and os.getenv == nil and os.remove == nil and os.exit == nil",
        "require == nil and package == nil",
        "debug == nil",
        "dofile == nil and loadfile == nil",
        "string.dump == nil",
        "print == nil",
        // A binary chunk is refused whatever mode is asked for; text chunks load.
        "load('\\27LuaT\\0\\25\\147\\r\\n\\26\\n') == nil",
        "select(2, load('\\27LuaT\\0', 'bin', 'b')):find('binary', 1, true) ~= nil",
        "load('return 1 + 1')() == 2",
        "load('return x', 'env', 't', {x = 5})() == 5",
        "not pcall(collectgarbage, 'stop') and not pcall(collectgarbage, 'setpause', 1)",
        "type(collectgarbage('count')) == 'number'",
        "type(os.time()) == 'number' and type(os.clock()) == 'number' and #os.date('!%Y') == 4",
        "coroutine.wrap(function() coroutine.yield(7) end)() == 7",
        // A finalizer would run with the budget's hook off.
        "not pcall(setmetatable, {}, {__gc = function() while true do end end})",
        "getmetatable(setmetatable({}, {__index = {a = 1}})).__index.a == 1",
        "string.format('%d', 3) == '3' and math.floor(2.5) == 2 and utf8.char(72) == 'H' and table.concat({1, 2}) == "
        "'12'",
    };
    // A new harness for each expression keeps one script's changes away from the next. If the
    // expression raises an error, `ok` is never assigned, so the comparison with "true" fails as
    // well.
    for (const char* expr : must_hold) {
        ScriptHarness h;
        h.start(std::string("ok = (") + expr + ")");
        EXPECT_EQ(h.global("ok"), "true") << expr;
        EXPECT_TRUE(h.reported.empty()) << expr << ": " << (h.reported.empty() ? "" : h.reported[0].error);
    }
}

TEST(RuntimeTest, runaway_loop_and_allocation_bomb_are_stopped_and_the_bot_goes_on) {
    struct Case {
        const char* script;
        std::string_view error;
    };
    // `later` is defined ahead of the runaway code, so it already exists when the main chunk is
    // cut off.
    const Case cases[] = {
        {"function later() ok = true end; while true do end", platform::lua::instruction_budget_exceeded},
        {"function later() ok = true end; local t = {} while true do t[#t + 1] = ('x'):rep(1000) .. #t end",
         platform::lua::memory_limit_exceeded},
    };
    for (const auto& c : cases) {
        // Each script has to reach its own limit first. The strings are a little over 1000 bytes,
        // so 4 MiB is full after roughly 4,000 rounds, far short of two million instructions,
        // while the empty loop allocates nothing and can only run out of instructions.
        ScriptHarness h({}, bot::RuntimeOptions{.memory_limit_bytes = 4 << 20, .instruction_budget = 2'000'000});
        h.start(c.script, 500ms);
        ASSERT_EQ(h.reported.size(), 1u) << c.script;
        EXPECT_EQ(h.reported[0].what, bot::failed_in_main);
        EXPECT_EQ(h.reported[0].error, c.error);
        // Hitting a limit in the main chunk must not spoil later calls: `ok` turns true only if
        // the same state still runs functions.
        h.fire("later");
        h.io.run_for(50ms);
        EXPECT_EQ(h.global("ok"), "true") << c.script;
    }
}

TEST(RuntimeTest, script_that_does_not_compile_is_reported) {
    ScriptHarness h;
    h.start("this is not lua");
    ASSERT_EQ(h.reported.size(), 1u);
    EXPECT_EQ(h.reported[0].what, bot::failed_to_load);
    EXPECT_EQ(h.reported[0].error, "script:1: syntax error near 'is'");
}

TEST(RuntimeTest, timer_events_call_their_function_once_or_repeatedly_and_errors_stop_no_other_timer) {
    ScriptHarness h;
    h.start(R"(
        once, good, bad = 0, 0, 0
        function on_once() once = once + 1 end
        function on_good() good = good + 1 end
        function on_bad() bad = bad + 1; error('bad timer') end
    )");
    h.fire("on_once");
    h.fire("on_good", true, 0.2);  // raised to one second
    h.fire("on_bad", true, 1.0);
    // A one-second timer fires at once and again at 1 s, and the next call would come at 2 s, so
    // 1.5 s gives two calls. A period of 0.2 s would have given about eight.
    h.io.run_for(1500ms);
    EXPECT_EQ(h.global("once"), "1");
    EXPECT_EQ(h.global("good"), "2");
    EXPECT_EQ(h.global("bad"), "2");
    // Both calls of `on_bad` are reported, so an error does not end its own repetition either. The
    // line is 5 because the raw string opens with a line break, which makes the script's first
    // line empty.
    ASSERT_EQ(h.reported.size(), 2u);
    EXPECT_EQ(h.reported[0].what, bot::failed_in_timer);
    EXPECT_EQ(h.reported[0].error, "script:5: bad timer");
}

TEST(RuntimeTest, shutdown_ends_repeating_timers_and_closes_the_state) {
    struct Watched {
        std::shared_ptr<int> alive = std::make_shared<int>(0);
    };
    // Watches a member of the object handed to the Lua state, so it expires only when that object
    // is destroyed.
    std::weak_ptr<int> watch;
    bot::HostInstaller installer = [&watch](platform::lua::State& state) {
        auto object = std::make_shared<Watched>();
        watch = object->alive;
        static const platform::lua::Class<Watched> cls("Watched");
        return platform::lua::set_global(state, cls, std::move(object), "watched");
    };
    {
        ScriptHarness h({installer});
        h.start("n = 0; function tick() n = n + 1 end");
        // The timer is still repeating when the harness goes out of scope, so the check after the
        // block also covers shutdown with a call pending.
        h.fire("tick", true, 1.0);
        h.io.run_for(100ms);
        EXPECT_EQ(h.global("n"), "1");
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
