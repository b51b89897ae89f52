// The budgeted xpcall and coroutine functions against the stock ones, and the driver's
// defence against an entry woken out of turn.

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/lua/coroutine.hpp"
#include "platform/lua/host.hpp"
#include "platform/lua/library.hpp"
#include "platform/lua/tests/stock_pair.hpp"

namespace {

namespace asio = boost::asio;
using namespace platform::lua;

// Runs chunk in a coroutine made from C (as the runtime's are not) and returns the
// string it returns, or its error.
std::string run_in_coroutine(lua_State* L, const char* chunk) {
    // Clears the thread left by the previous chunk, so it can be collected. The new thread stays
    // on L's stack, which keeps the collector from taking it while it runs.
    lua_settop(L, 0);
    lua_State* co = lua_newthread(L);
    // Accepts source text only, and names the chunk "t" so that error positions read "t:1:" in
    // both states and can be compared.
    if (luaL_loadbufferx(co, chunk, std::strlen(chunk), "=t", "t") != LUA_OK) return lua_tostring(co, -1);
    int results = 0;
    const int status = lua_resume(co, L, 0, &results);
    // A yield also lands here, because LUA_YIELD differs from LUA_OK: a chunk has to finish within
    // one resume. The null check covers error values that are not strings, such as a table.
    if (status != LUA_OK) return std::string("failed: ") + (lua_tostring(co, -1) ? lua_tostring(co, -1) : "?");
    return results > 0 && lua_isstring(co, -1) ? lua_tostring(co, -1) : "(no string)";
}

TEST(LibraryTest, budgeted_coroutine_functions_and_xpcall_behave_as_the_stock_ones) {
    // Expected results are not written down; the stock library supplies them. In the first chunk,
    // resuming with 1, 2 yields 3, resuming with 10 yields 20, and resuming with 3, 4 returns 7
    // and 'end', after which the coroutine is dead. In the first close case the variables close in
    // reverse order, so the log reads "bnil,anil".
    const char* chunks[] = {
        // resume and yield pass values both ways; status follows
        "local co = coroutine.create(function(a, b) local c = coroutine.yield(a + b) "
        "local d, e = coroutine.yield(c * 2) return d + e, 'end' end) "
        "local s = coroutine.status(co) local r1 = S(coroutine.resume(co, 1, 2)) local r2 = S(coroutine.resume(co, "
        "10)) "
        "local r3 = S(coroutine.resume(co, 3, 4)) return S(s, r1, r2, r3, coroutine.status(co), coroutine.resume(co))",
        "return S(coroutine.resume(coroutine.create(function() error('boom') end)))",
        "return S(coroutine.resume(coroutine.create(function() error({}) end)))",
        "return S(coroutine.resume(coroutine.create(function() error() end)))",
        "local f = coroutine.wrap(function(x) local y = coroutine.yield(x + 1) return y * 2 end) "
        "return S(f(1), f(5), pcall(f))",
        "return S(pcall(coroutine.wrap(function() error('x') end)))",
        "return S(pcall(coroutine.wrap(function() error('x', 0) end)))",
        "return S(pcall(coroutine.wrap(function() error(42) end)))",
        "return S(coroutine.resume(coroutine.running()), coroutine.status(coroutine.running()))",
        "return S(coroutine.isyieldable(), coroutine.wrap(function() return coroutine.isyieldable(), "
        "select(2, coroutine.running()) end)())",
        // close: suspended with to-be-closed variables, a failing __close, dead, running, normal
        "local log = {} local co = coroutine.create(function() "
        "local a <close> = setmetatable({}, {__close = function(_, e) log[#log + 1] = 'a' .. tostring(e) end}) "
        "local b <close> = setmetatable({}, {__close = function(_, e) log[#log + 1] = 'b' .. tostring(e) end}) "
        "coroutine.yield() end) coroutine.resume(co) "
        "return S(coroutine.close(co), coroutine.status(co), table.concat(log, ','), coroutine.close(co))",
        "local co = coroutine.create(function() local a <close> = setmetatable({}, {__close = function() "
        "error('in close') end}) coroutine.yield() end) coroutine.resume(co) return S(coroutine.close(co))",
        "local co = coroutine.create(function() error('dead') end) coroutine.resume(co) "
        "return S(coroutine.close(co), coroutine.status(co))",
        "return S(pcall(coroutine.close, coroutine.running()))",
        "local outer outer = coroutine.create(function() coroutine.wrap(function() "
        "coroutine.yield(pcall(coroutine.close, outer)) end)() end) return S(coroutine.resume(outer))",
        "local inner = coroutine.wrap(function() return S(pcall(coroutine.resume, coroutine.running())) end) "
        "return inner()",
        // bad arguments
        "return S(pcall(coroutine.resume, 1))",
        "return S(pcall(coroutine.resume))",
        "return S(pcall(coroutine.close, {}))",
        "return S(pcall(coroutine.create, 1))",
        "return S(pcall(coroutine.wrap))",
        // many values through resume
        "local co = coroutine.create(function(...) return select('#', ...), ... end) "
        "return S(coroutine.resume(co, table.unpack({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})))",
        // yields across pcall and xpcall inside a coroutine
        "local f = coroutine.wrap(function() local ok, v = pcall(coroutine.yield, 1) "
        "local ok2, w = xpcall(function() return coroutine.yield(2) end, print) return S(ok, v, ok2, w) end) "
        "f() f('a') return f('b')",
        // xpcall
        "return S(xpcall(error, function(m) return 'h:' .. tostring(m) end, 'x'))",
        "return S(xpcall(function(a, b) return a + b, 'two' end, print, 1, 2))",
        "return S(pcall(xpcall, print))",
        "return S(xpcall(function() error({}) end, function(e) return type(e) end))",
        "return S(xpcall(function() local x = nil; return x.y end, function(m) return m end))",
        "return S(xpcall(error, function() error('again') end, 'x'))",
    };
    // One pair serves the whole table, so chunks keep to local variables; a global set by one
    // would be visible to those after it.
    test_support::StockPair pair;
    for (const char* chunk : chunks) {
        EXPECT_EQ(run_in_coroutine(pair.ours(), chunk), run_in_coroutine(pair.stock(), chunk)) << chunk;
    }
}

// Lets the test get hold of the Lua thread an entry runs on. The pointer is null until the script
// calls grab, and it does not keep the thread alive.
struct Prober {
    lua_State* entry = nullptr;
};

int grab(Prober& self, Args& args) {
    // This is the thread that made the call, which for a method called from the top of a chunk is
    // the entry's own.
    self.entry = args.lua();
    return 0;
}

Operation wait_a_while(const std::shared_ptr<Prober>&, Args&) {
    return []() -> Operation {
        // The 50 ms must stay well above the first run_for in the test and below the second, so
        // the operation is pending at the first stop and over by the second.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        co_return Push{};
    }();
}

TEST(LibraryTest, an_entry_woken_before_its_operation_ended_gets_an_error_not_an_empty_result) {
    asio::io_context io;
    auto state = State::create(asio::make_strand(io.get_executor())).value();
    auto prober = std::make_shared<Prober>();
    // Static, so the class is built once and outlives the state it is registered in.
    static const Class<Prober> cls = [] {
        Class<Prober> c("Prober");
        c.method("grab", &grab).async_method("wait", &wait_a_while);
        return c;
    }();
    ASSERT_TRUE(set_global(*state, cls, prober, "obj"));
    // grab has to come before wait: once the entry is suspended the script can no longer hand out
    // its thread.
    auto chunk = load_text(*state, "obj:grab() obj:wait() done = true", "t").value();
    // Two layers answer two questions: an empty optional means the entry has not completed, and
    // the expected inside says whether it succeeded.
    std::optional<std::expected<void, Error>> outcome;
    asio::co_spawn(state->executor(), run_entry(*state, chunk),
                   [&](std::exception_ptr, std::expected<void, Error> r) { outcome = std::move(r); });
    // Long enough for the entry to start and reach its wait. The timer is still outstanding when
    // the time is up, so the context is not stopped and the later run_for needs no restart.
    io.run_for(std::chrono::milliseconds(10));
    ASSERT_NE(prober->entry, nullptr);
    ASSERT_FALSE(outcome) << "the entry should wait for its operation";

    // Woken from outside while its operation is still pending.
    int results = 0;
    // Resumes the entry's thread behind the driver's back, with no values. If this were taken for
    // a normal wake-up, obj:wait() would appear to return nothing and the script would carry on to
    // 'done = true'.
    const int status = lua_resume(prober->entry, nullptr, 0, &results);
    ASSERT_NE(status, LUA_OK);
    // After a failed resume the error value is on top of the resumed thread's stack.
    EXPECT_STREQ(lua_tostring(prober->entry, -1), "a host method was resumed before its operation ended");

    // Lets the 50 ms timer expire, so the operation ends although the script waiting for it has
    // already failed.
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(outcome);
    // The entry must still complete, and report failure, instead of hanging or counting as a
    // success.
    EXPECT_FALSE(*outcome);
}

}  // namespace
