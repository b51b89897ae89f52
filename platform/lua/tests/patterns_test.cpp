// Our pattern functions against the stock string library, side by side in one
// process: every call of a generated table of patterns, subjects and arguments must
// give the same results, or the same error text, in both.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/lua/patterns.hpp"
#include "platform/lua/state.hpp"
#include "platform/lua/tests/pattern_cases.hpp"

namespace {

using namespace platform::lua;
using pattern_cases::Call;

// Text of every value on L's stack from index `from`, with its type.
std::string serialize(lua_State* L, int from) {
    std::string out;
    for (int i = from; i <= lua_gettop(L); ++i) {
        switch (lua_type(L, i)) {
        case LUA_TNUMBER:
            // Tags the subtype because to_string prints both kinds alike: integer 1 becomes
            // "i:1.000000" and float 1.0 becomes "f:1.000000".
            out += lua_isinteger(L, i) ? "i:" : "f:";
            out += std::to_string(lua_tonumber(L, i));
            break;
        case LUA_TSTRING: {
            std::size_t n = 0;
            const char* s = lua_tolstring(L, i, &n);
            out += "s:";
            // Appends by length, so zero bytes in a result take part in the comparison.
            out.append(s, n);
            break;
        }
        case LUA_TBOOLEAN:
            out += lua_toboolean(L, i) ? "true" : "false";
            break;
        default:
            // Uses the type name alone: a table's or function's address would differ between the
            // two states.
            out += luaL_typename(L, i);
        }
        out += " ; ";
    }
    return out;
}

// One Lua state with the driver loaded, called the same way whichever string library it has. It
// borrows the state, which has to outlive it.
class Side {
public:
    explicit Side(lua_State* L) : L_(L) {
        if (luaL_dostring(L_, pattern_cases::driver) != LUA_OK) ADD_FAILURE() << lua_tostring(L_, -1);
    }
    std::string run(const Call& call) {
        // Drops the results of the previous call, which are left on the stack once they have been
        // serialized.
        lua_settop(L_, 0);
        lua_getglobal(L_, "run");
        lua_pushstring(L_, call.function);
        lua_pushlstring(L_, call.subject.data(), call.subject.size());
        lua_pushlstring(L_, call.pattern.data(), call.pattern.size());
        lua_pushinteger(L_, call.third);
        lua_pushinteger(L_, call.fourth);
        // The driver already calls the tested function under pcall, so a failure here is a fault
        // of the driver and gets a prefix of its own.
        if (lua_pcall(L_, 5, LUA_MULTRET, 0) != LUA_OK) return "driver failed: " + serialize(L_, 1);
        return serialize(L_, 1);
    }

private:
    lua_State* L_;
};

// Holds the two states under comparison. Members are destroyed in reverse order, so the io_context
// outlives the state that uses its executor.
struct Sides {
    boost::asio::io_context io;
    std::unique_ptr<State> ours_state =
        State::create(io.get_executor(), Limits{.memory_limit_bytes = 0, .instruction_budget = 0}).value();
    lua_State* stock = luaL_newstate();
    std::optional<Side> ours;
    std::optional<Side> theirs;

    Sides() {
        lua_State* L = ours_state->lua();
        luaL_openlibs(L);
        lua_getglobal(L, LUA_STRLIBNAME);
        // Has to follow luaL_openlibs, which creates the string table and fills it with the stock
        // functions; this call works on that table, at the top of the stack.
        open_patterns(L, -1);
        lua_pop(L, 1);
        luaL_openlibs(stock);
        ours.emplace(L);
        theirs.emplace(stock);
    }
    // The stock state is a raw pointer and must be closed by hand, while the other one is freed by
    // its unique_ptr.
    ~Sides() { lua_close(stock); }
};

TEST(PatternsTest, our_pattern_functions_answer_every_generated_call_as_the_stock_ones_do) {
    Sides sides;
    const auto calls = pattern_cases::all();
    // Guards against a generator that yields few or no calls, with which the loop below would pass
    // without testing anything.
    ASSERT_GT(calls.size(), 10000u);
    int mismatches = 0;
    std::string last_pattern;
    for (const auto& call : calls) {
        const std::string want = sides.theirs->run(call);
        const std::string got = sides.ours->run(call);
        if (want == got) continue;
        ++mismatches;
        // One report per pattern is enough to see the fault.
        if (call.pattern != last_pattern) {
            last_pattern = call.pattern;
            ADD_FAILURE() << call.function << "(" << testing::PrintToString(call.subject) << ", "
                          << testing::PrintToString(call.pattern) << ", #" << call.third << ", #" << call.fourth
                          << ")\n  stock: " << want << "\n  ours:  " << got;
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << calls.size() << " calls";
}

TEST(PatternsTest, a_pattern_nested_deeper_than_the_matcher_allows_is_refused_not_a_crash) {
    Sides sides;
    std::string deep;
    // In a recursive matcher every 'a?' that takes a character leads one level deeper, so 300 of
    // them over 300 letters nest about 300 levels.
    for (int i = 0; i < 300; ++i) deep += "a?";
    const std::string got = sides.ours->run(Call{"match", std::string(300, 'a'), deep, 0, 0});
    // The false is pcall's status, so the refusal is a Lua error that a script can catch.
    EXPECT_EQ(got, "false ; s:pattern too complex ; ");
}

TEST(PatternsTest, backtracking_without_end_stops_at_the_budget) {
    boost::asio::io_context io;
    auto state = State::create(io.get_executor(), Limits{.instruction_budget = 1'000'000}).value();
    lua_State* L = state->lua();
    luaL_openlibs(L);
    lua_getglobal(L, LUA_STRLIBNAME);
    open_patterns(L, -1);
    lua_pop(L, 1);
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    auto ran = state->protect([&](lua_State* L) {
        // The subject has no 'b', so no attempt can succeed. From the first position alone, three
        // lazy repeats over 400 letters can be laid out in 10,827,401 ways, far beyond the budget
        // of 1,000,000.
        luaL_loadstring(L, "return pcall(string.find, ('a'):rep(400), ('a-'):rep(3) .. 'b')");
        lua_call(L, 0, 2);
        error = lua_tostring(L, -1);
    });
    // The script's own pcall caught the error, so protect reports success; the error text and
    // budget_exhausted() are what show that the limit was hit.
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(error, instruction_budget_exceeded);
    EXPECT_TRUE(state->budget_exhausted());
    // Bounds the elapsed time as well, since the matching happens inside a single library call
    // rather than in Lua instructions.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
