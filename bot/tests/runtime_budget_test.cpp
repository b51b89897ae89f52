// Hostile scripts against the runtime's limits, each beside a canary bot that must
// keep its tick: every escape ends with its error, promptly, and leaves its bot's
// strand free and the bot stoppable.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bot/tests/canary.hpp"
#include "bot/tests/harness.hpp"
#include "platform/lua/state.hpp"

namespace {

using namespace std::chrono_literals;
using bot_test::Canary;
using platform::lua::instruction_budget_exceeded;

struct Escape {
    const char* name;
    const char* script;
    bot::RuntimeOptions options = {};
};

// Under the sanitizers a whole budget of plain instructions takes about a second.
constexpr auto promptly = 10s;

void expect_each_ends_at_the_budget(Canary& canary, std::span<const Escape> escapes) {
    for (const auto& escape : escapes) {
        SCOPED_TRACE(escape.name);
        auto bot = canary.hostile(escape.options);
        const auto started = std::chrono::steady_clock::now();
        bot->start(escape.script);
        const auto reports = bot->wait_for_reports(1, 30s);
        ASSERT_FALSE(reports.empty()) << "the hostile entry never ended";
        EXPECT_LT(std::chrono::steady_clock::now() - started, promptly);
        EXPECT_EQ(reports[0].what, bot::failed_in_main);
        EXPECT_EQ(reports[0].error, instruction_budget_exceeded);
        EXPECT_TRUE(bot->responsive(1s)) << "the hostile bot still holds its strand";
        if (!bot->stop(5s)) bot_test::canary_detail::abandon("the hostile bot did not stop");
    }
    canary.expect_steady_ticks();
}

constexpr const char* endless = "function() while true do end end";

TEST(RuntimeBudgetTest, close_handlers_message_handlers_and_coroutines_run_on_the_entrys_budget) {
    const std::string e = endless;
    const std::string endless_close = "setmetatable({}, {__close = " + e + "})";
    const std::string scripts[] = {
        // The budget ends the entry; its to-be-closed variable's handler is no way out.
        "local x <close> = " + endless_close + "; while true do end",
        // Nor is one run by an error, or one that catches the budget error itself.
        "local x <close> = setmetatable({}, {__close = function() while true do pcall(" + e +
            ") end end}); error('boom')",
        // Message handlers: the budget error skips them, and a plain error's handler is budgeted.
        "xpcall(" + e + ", " + e + ")",
        "xpcall(error, " + e + ")",
        "while true do pcall(" + e + ") end",
        // Coroutines the script makes, resumes, closes or wraps.
        "coroutine.wrap(" + e + ")()",
        "local co = coroutine.create(function() local x <close> = " + endless_close +
            "; coroutine.yield() end); coroutine.resume(co); coroutine.close(co)",
        "coroutine.wrap(function() local x <close> = " + endless_close + "; error('x') end)()",
        "while true do coroutine.resume(coroutine.create(" + e + ")) end",
        // Coroutines that each end before a full step of the count hook.
        "while true do coroutine.wrap(function() for i = 1, 50 do end end)() end",
    };
    std::vector<Escape> escapes;
    for (const auto& s : scripts) escapes.push_back(Escape{s.c_str(), s.c_str()});
    Canary canary;
    expect_each_ends_at_the_budget(canary, escapes);
}

TEST(RuntimeBudgetTest, work_inside_library_calls_is_charged_to_the_budget) {
    const bot::RuntimeOptions roomy{.memory_limit_bytes = 256 << 20};
    const Escape escapes[] = {
        {"a pattern that backtracks without end", "local _ = ('a'):rep(400):find(('a-'):rep(3) .. 'b')"},
        {"patterns in a loop", "local s = ('a'):rep(3000) while true do s:match('.-.-x') end"},
        {"gmatch and gsub steps", "local s = ('ab'):rep(5e5) while true do for _ in s:gmatch('%a') do end end"},
        // With room to spare, so that no collection forced by the cap ends them first.
        {"appending to a multi-megabyte string", "local s = ('x'):rep(4e6) while true do local t = s .. 'y' end",
         roomy},
        {"string.rep", "local s = ('x'):rep(2e6) while true do local t = s:rep(3) end", roomy},
        {"table.concat",
         "local t = {} for i = 1, 2000 do t[i] = ('x'):rep(1000) end "
         "while true do local s = table.concat(t) end"},
        {"string.format", "local s = ('x'):rep(2e6) while true do local t = string.format('%s%s', s, s) end", roomy},
        {"gsub results", "local s = ('x'):rep(1e6) while true do local t = s:gsub('x', 'yy') end"},
        {"full collections",
         "local t = {} for i = 1, 1e5 do t[i] = {} end while true do collectgarbage('collect') end"},
        {"collection steps", "local t = {} for i = 1, 1e5 do t[i] = {} end while true do collectgarbage('step') end"},
        // Work that grows with a table's or a string's length and produces no bytes.
        {"table.insert and table.remove at the front",
         "local t = {} for i = 1, 4e5 do t[i] = i end while true do table.insert(t, 1, 0) table.remove(t, 1) end"},
        {"table.move", "local t = {} for i = 1, 4e5 do t[i] = i end while true do table.move(t, 1, #t, 2) end"},
        {"table.move of nothing", "local t = {} while true do table.move(t, 1, 1e12, 2) end"},
        {"table.unpack", "local t = {} while true do local _ = select('#', table.unpack(t, 1, 9e5)) end", roomy},
        {"table.concat of empty strings",
         "local t = {} for i = 1, 4e5 do t[i] = '' end while true do local _ = table.concat(t) end"},
        {"table.sort", "local t = {} for i = 1, 1e5 do t[i] = i end while true do table.sort(t) end"},
        {"table.sort with a C comparator",
         "local t = {} for i = 1, 1e5 do t[i] = i end while true do table.sort(t, rawequal) end"},
        {"table.sort of a table with a __len",
         "local t = setmetatable({}, {__len = function(t) return rawlen(t) end}) for i = 1, 1e5 do t[i] = i end "
         "while true do table.sort(t) end"},
        {"utf8.len", "local s = ('x'):rep(4e6) while true do local _ = utf8.len(s) end", roomy},
        {"utf8.codepoint", "local s = ('x'):rep(9e5) while true do local _ = utf8.codepoint(s, 1, -1) end", roomy},
        {"utf8.offset", "local s = ('\\x80'):rep(4e6) while true do local _ = utf8.offset(s, 0, #s) end", roomy},
        {"utf8.codes over continuation bytes",
         "local s = ('\\x80'):rep(4e6) while true do for _ in utf8.codes(s) do end end", roomy},
        {"string.byte", "local s = ('x'):rep(9e5) while true do local _ = s:byte(1, -1) end", roomy},
        {"loading a chunk of comments", "local src = ('-- comment\\n'):rep(4e5) while true do load(src) end"},
        {"loading a chunk of comments piece by piece",
         "local src = ('-- comment\\n'):rep(4e5) while true do local n = 0 "
         "load(function() n = n + 1 if n <= 10 then return src end end) end"},
        // These produce their results' bytes, which the allocator charges.
        {"string.reverse", "local s = ('x'):rep(4e6) while true do local _ = s:reverse() end", roomy},
        {"string.upper", "local s = ('x'):rep(4e6) while true do local _ = s:upper() end", roomy},
        {"string.lower", "local s = ('X'):rep(4e6) while true do local _ = s:lower() end", roomy},
        {"allocations refused at the memory cap",
         "local t = {} pcall(function() while true do t[#t + 1] = {} end end) "
         "while true do pcall(function() local x = {1, 2, 3} end) end",
         bot::RuntimeOptions{.memory_limit_bytes = 4 << 20}},
    };
    Canary canary;
    expect_each_ends_at_the_budget(canary, escapes);
}

TEST(RuntimeBudgetTest, the_threads_the_runtime_drives_cannot_be_resumed_or_closed_by_the_script) {
    Canary canary;
    const char* calls[] = {"coroutine.resume(T)", "coroutine.close(T)"};
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        auto bot = canary.hostile();
        // The main chunk suspends in a host method; a timer callback then tries its thread.
        bot->start(std::string("T = coroutine.running() function later() ") + call +
                   " end waiter:sleep(500) done = true");
        ASSERT_TRUE(bot->wait_for_global("later"));
        bot->fire("later");
        const auto reports = bot->wait_for_reports(1, 10s);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].what, bot::failed_in_timer);
        EXPECT_NE(reports[0].error.find("a coroutine that the script runtime drives"), std::string::npos)
            << reports[0].error;
        // The entry goes on as if nothing had happened.
        ASSERT_TRUE(bot->wait_for_global("done", 5s));
        EXPECT_EQ(bot->global("done"), "true");
        EXPECT_EQ(bot->reports().size(), 1u);
        if (!bot->stop(5s)) bot_test::canary_detail::abandon("the hostile bot did not stop");
    }
    canary.expect_steady_ticks();
}

TEST(RuntimeBudgetTest, stopping_a_bot_suspended_over_an_endless_close_handler_returns) {
    Canary canary;
    auto bot = canary.hostile();
    bot->start(
        "local x <close> = setmetatable({}, {__close = function() while true do end end}) "
        "started = true waiter:sleep(60000)");
    ASSERT_TRUE(bot->wait_for_global("started"));
    // The cancelled entry closes its variable on what is left of its budget.
    const auto started = std::chrono::steady_clock::now();
    if (!bot->stop(10s)) bot_test::canary_detail::abandon("the bot did not stop");
    EXPECT_LT(std::chrono::steady_clock::now() - started, promptly);
    canary.expect_steady_ticks();
}

}  // namespace

namespace {

// Each coroutine runs some 900 instructions and ends before a full step of its count
// hook: unless each resume pays in advance, they run nearly free (only the bytes of
// each new coroutine are charged) and the loop gets far past what its budget allows.
TEST(RuntimeBudgetTest, short_lived_coroutines_pay_for_every_instruction_they_run) {
    constexpr std::uint64_t budget = 2'000'000;
    bot_test::ScriptHarness h({}, bot::RuntimeOptions{.instruction_budget = budget});
    h.start("n = 0 while true do n = n + 1 coroutine.wrap(function() for i = 1, 900 do end end)() end", 10ms);
    h.run_until_set("never");
    ASSERT_EQ(h.reported.size(), 1u);
    EXPECT_EQ(h.reported[0].error, instruction_budget_exceeded);
    const auto n = std::stoull(h.global("n"));
    EXPECT_GT(n, budget / 2000);
    EXPECT_LT(n, budget / 500) << "coroutines ran instructions the budget did not count";
}

// Paying each resume's first step in advance must not starve honest coroutine use.
TEST(RuntimeBudgetTest, well_behaved_scripts_stay_well_inside_the_budget) {
    const char* scripts[] = {
        "local gen = coroutine.wrap(function() for i = 1, 50000 do coroutine.yield(i) end end) "
        "local sum = 0 for _ = 1, 50000 do sum = sum + gen() end ok = sum == 50000 * 50001 // 2",
        "local words = {} for w in ('the quick brown fox '):rep(2000):gmatch('%a+') do words[#words + 1] = w end "
        "ok = #words == 8000 and table.concat(words, ' '):gsub('quick', 'slow'):find('slow', 1, true) == 5",
        "local s = {} for i = 1, 20000 do s[#s + 1] = tostring(i) end ok = #table.concat(s) > 0 "
        "and collectgarbage('count') > 0 and collectgarbage('step') ~= nil",
        "local parts, i = {'return ', '41 ', '+ 1'}, 0 local f = load(function() i = i + 1 return parts[i] end) "
        "ok = f() == 42 and load('return ' .. ('1 + '):rep(1000) .. '1')() == 1001",
        // A queue, sorting and the utf8 functions in the amounts a bot uses them.
        "local q = {} for i = 1, 1000 do table.insert(q, 1, i) end local n = 0 "
        "while #q > 0 do n = n + table.remove(q, 1) end ok = n == 1000 * 1001 // 2",
        "local ok1 = true for _ = 1, 20 do local t = {} for i = 1, 1000 do t[i] = (i * 7919) % 1009 end "
        "table.sort(t) table.sort(t, function(a, b) return a > b end) ok1 = ok1 and t[1] >= t[1000] end ok = ok1",
        "local s = ('héllo wörld '):rep(1000) local n = 0 for _ = 1, 50 do n = n + utf8.len(s) "
        "+ select('#', utf8.codepoint(s, 1, 200)) + utf8.offset(s, 500) + #table.concat({s:byte(1, 100)}, ',') end "
        "ok = n > 0 and table.unpack({1, 2, 3}, 2) == 2 and #table.move({1, 2, 3}, 1, 3, 2) == 4",
    };
    for (const char* script : scripts) {
        bot_test::ScriptHarness h;
        h.start(script, 10ms);
        EXPECT_TRUE(h.run_until_set("ok")) << script;
        EXPECT_TRUE(h.reported.empty()) << script << ": " << (h.reported.empty() ? "" : h.reported[0].error);
    }
}

}  // namespace
