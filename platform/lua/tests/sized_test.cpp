// The table, string and utf8 functions that pay for their work by its size, against
// the stock ones in a plain state: the same results, the same metamethod calls in the
// same order, and the same error texts, whether a call fails inside pcall or straight
// from a script line (where the text names the function as the call site does).

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/lua/library.hpp"
#include "platform/lua/state.hpp"
#include "platform/lua/tests/stock_pair.hpp"

namespace {

namespace asio = boost::asio;
using namespace platform::lua;

// Beside S (stock_pair.hpp), in both states.
constexpr const char* helpers = R"lua(
    -- A table in front of t that notes every access, in order.
    function logged(t, log)
        return setmetatable({}, {
            __index = function(_, k) log[#log + 1] = 'r' .. tostring(k) return t[k] end,
            __newindex = function(_, k, v) log[#log + 1] = 'w' .. tostring(k) .. '=' .. tostring(v) t[k] = v end,
            __len = function() log[#log + 1] = '#' return #t end,
        })
    end
)lua";

// proxy(metatable): a userdata with that metatable (scripts can give one only to tables).
int proxy(lua_State* L) {
    // Zero bytes and no user values: the userdata only carries its metatable, so an access to it
    // can succeed only through a metamethod. Setting the metatable pops the copy pushed for it,
    // which leaves the userdata on top as the one result.
    lua_newuserdatauv(L, 0, 0);
    lua_pushvalue(L, 1);
    lua_setmetatable(L, -2);
    return 1;
}

// Gives a state the helpers the chunks use as globals, so it must run before the first chunk. What
// logged returns stays an empty table: its __newindex writes to t instead, so a key never becomes
// present in front and later accesses to it are logged as well. For example, table.insert(p, 'z')
// in front of {1, 2, 3} logs #,w4=z.
void prepare(lua_State* L) {
    lua_register(L, "proxy", &proxy);
    if (luaL_dostring(L, helpers) != LUA_OK) ADD_FAILURE() << lua_tostring(L, -1);
}

// The string chunk returns, or the text of its error.
std::string run(lua_State* L, const char* chunk) {
    // One state runs many chunks, and each leaves its result or error behind. Clearing the stack
    // first keeps it from growing.
    lua_settop(L, 0);
    // The "=" makes the chunk name appear as plain t, so positions in messages read t:1: in both
    // states. A chunk that does not compile returns the bare message, without the prefix used
    // below.
    if (luaL_loadbufferx(L, chunk, std::strlen(chunk), "=t", "t") != LUA_OK) return lua_tostring(L, -1);
    // One result is kept: extra ones are dropped and none becomes nil, so chunks wrap several
    // values in one S(...). An error may be a table, for which lua_tostring gives null. The prefix
    // keeps a raised error from passing for a chunk that returned the same text.
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) return std::string("error: ") + describe_value(L, -1);
    return describe_value(L, -1);
}

// Runs chunks in both states of a StockPair and compares the texts. GoogleTest builds a new
// fixture for each test, but within one test the chunks share their globals, so a chunk should
// keep its values in locals.
class SizedTest : public ::testing::Test {
protected:
    void SetUp() override {
        prepare(pair_.ours());
        prepare(pair_.stock());
    }

    // The stock state's text is the expectation, so no result is written out by hand. EXPECT_EQ
    // lets the remaining chunks run after a mismatch, and the chunk is printed to tell which one
    // differed.
    void expect_same(std::initializer_list<const char*> chunks) {
        for (const char* chunk : chunks) {
            const auto expected = run(pair_.stock(), chunk);
            EXPECT_EQ(run(pair_.ours(), chunk), expected) << chunk;
        }
    }

    // The budgeted state in here has no limits, so these tests compare behaviour alone; running
    // out of budget is left to SizedBudgetTest.
    test_support::StockPair pair_;
};

// The logged cases hold ours to the exact sequence of accesses. table.insert(p, 2, 9) over {1, 2,
// 3} gives #,r3,w4=3,r2,w3=2,w2=9, and the overlapping table.move(p, 1, 3, 2) copies backwards,
// r3,w4=3,r2,w3=2,r1,w2=1, since a forward copy would overwrite slots still to be read. For sort
// this pins the algorithm itself: the order of its accesses, and where records with equal keys end
// up, which another sort can change.
TEST_F(SizedTest, table_functions_behave_as_the_stock_ones) {
    // Adjacent literals join into one chunk and a comma ends it, so a comma put in the middle of a
    // case would run its halves apart, without their shared locals. The bounds follow the length:
    // for {1, 2} insert takes positions 1 to 3, hence 0 and 4 as the failing neighbours. In sort
    // the comparator is looked at only with two or more elements, so {3} with 1 as comparator
    // passes where {3, 1, 2} fails.
    expect_same({
        // insert: at the end, at a position, at the bounds, through metamethods
        "local t = {1, 2, 3} table.insert(t, 4) table.insert(t, 1, 0) table.insert(t, 3, 'x') "
        "table.insert(t, #t + 1, 'end') return S(t)",
        "local log = {} local p = logged({1, 2, 3}, log) table.insert(p, 2, 9) table.insert(p, 'z') "
        "return S(table.concat(log, ','))",
        "return S(pcall(table.insert, {1, 2}, 0, 'x'))",
        "return S(pcall(table.insert, {1, 2}, 4, 'x'))",
        "return S(pcall(table.insert, {1, 2}, 1.5, 'x'))",
        "return S(pcall(table.insert, {1, 2}, 'a', 'x'))",
        "return S(pcall(table.insert, {}, 1, 2, 3))",
        "return S(pcall(table.insert, {}))",
        "return S(pcall(table.insert, 1, 2))",
        "return S(pcall(table.insert, 'abc', 2))",
        "return S(pcall(table.insert, proxy({__index = {}, __newindex = print}), 2))",
        "local log = {} local u = proxy({__index = function(_, k) log[#log + 1] = k end, "
        "__newindex = function(_, k, v) log[#log + 1] = k .. '=' .. tostring(v) end, __len = function() return 2 end}) "
        "table.insert(u, 1, 'a') return S(table.concat(log, ','))",
        "return S(pcall(table.insert, setmetatable({}, {__len = function() return 'x' end}), 1))",
        "return S(pcall(table.insert, setmetatable({}, {__len = function() return math.maxinteger end}), 'v'))",
        "table.insert(1, 2)",
        "local ins = table.insert ins({}, 1, 2, 3)",
        "table.insert({}, 5, 1)",
        // remove
        "local t = {1, 2, 3, 4} local a = table.remove(t) local b = table.remove(t, 1) "
        "local c = table.remove(t, #t + 1) return S(a, b, c, t)",
        "local t = {} return S(table.remove(t), table.remove(t, 0), table.remove(t, 1), t)",
        "local log = {} local p = logged({1, 2, 3}, log) local v = table.remove(p, 1) "
        "return S(v, table.concat(log, ','))",
        "return S(pcall(table.remove, {1, 2}, 4))",
        "return S(pcall(table.remove, {1, 2}, -1))",
        "return S(pcall(table.remove, {}, 2))",
        "return S(pcall(table.remove, nil))",
        "table.remove({1}, 7)",
        // move
        "return S(table.move({1, 2, 3}, 1, 3, 2), table.move({1, 2, 3}, 2, 3, 1), table.move({1, 2, 3}, 1, 3, 1, {}))",
        "local log = {} local p = logged({1, 2, 3, 4}, log) table.move(p, 1, 3, 2) "
        "return S(table.concat(log, ','))",
        "local log = {} local p = logged({1, 2, 3, 4}, log) table.move(p, 2, 4, 1) table.move(p, 1, 2, 3, p) "
        "return S(table.concat(log, ','))",
        "local eq = setmetatable({}, {__eq = function() return true end}) "
        "local other = setmetatable({1, 2, 3}, getmetatable(eq)) return S(table.move(other, 1, 2, 2, eq))",
        "return S(table.move({1, 2}, 3, 1, 1))",
        "return S(pcall(table.move, {}, 1, math.maxinteger, 2))",
        "return S(pcall(table.move, {}, -1, math.maxinteger, 1))",
        "return S(pcall(table.move, {}, 1, 2, math.maxinteger))",
        "return S(pcall(table.move, 1, 'x'))",
        "return S(pcall(table.move, 1, 1, 2, 3))",
        "return S(pcall(table.move, {}, 1, 2, 3, 4))",
        "return S(pcall(table.move, {}, 1, 2))",
        "table.move({}, 1, 2, 3, 4)",
        // unpack
        "return S(table.unpack({1, 2, 3}))",
        "return S(table.unpack({1, 2, 3}, 2), table.unpack({1, 2, 3}, -1, 1), table.unpack({}, 3, 2))",
        "local log = {} return S(table.unpack(logged({1, 2}, log)), table.concat(log, ','))",
        "return S(pcall(table.unpack, {}, 1, 1e8))",
        "return S(pcall(table.unpack, {}, math.mininteger, math.maxinteger))",
        "return S(pcall(table.unpack, 1))",
        "return S(pcall(table.unpack, 'abc', 1, 2))",
        "return S(pcall(table.unpack, {}, 'x'))",
        "return S(pcall(table.unpack, {}, 1, 2.5))",
        "table.unpack({}, 1, 1e8)",
        // concat
        "return S(table.concat({1, 2, 'x', 2.5}), table.concat({1, 2, 3}, ', '), table.concat({1, 2, 3}, '-', 2), "
        "table.concat({1, 2, 3}, '-', 2, 3), table.concat({}, 'x'), table.concat({1}, 'x', 3, 2))",
        "local log = {} return S(table.concat(logged({'a', 'b'}, log), '+', 1, 2), table.concat(log, ','))",
        "return S(pcall(table.concat, {1, {}, 3}))",
        "return S(pcall(table.concat, {1, 2}, '', 1, 3))",
        "return S(pcall(table.concat, {}, '', math.maxinteger - 1, math.maxinteger))",
        "return S(pcall(table.concat, {}, {}))",
        "return S(pcall(table.concat, 'abc'))",
        "table.concat({true})",
        // sort
        "local t = {5, 2, 8, 1, 9, 3} table.sort(t) local u = {5, 2, 8, 1} table.sort(u, function(a, b) return a > b "
        "end) "
        "return S(t, u)",
        "local t = {} for i = 1, 300 do t[i] = (i * 7919) % 1009 end table.sort(t) return S(t)",
        "local t = {{k = 2, n = 'a'}, {k = 1, n = 'b'}, {k = 2, n = 'c'}, {k = 1, n = 'd'}, {k = 2, n = 'e'}} "
        "table.sort(t, function(a, b) return a.k < b.k end) local out = {} for i, v in ipairs(t) do out[i] = v.n end "
        "return S(table.concat(out))",
        "local log = {} local p = logged({3, 1, 2}, log) table.sort(p) return S(table.concat(log, ','))",
        "local log = {} local p = logged({3, 1, 2}, log) table.sort(p, function(a, b) return a > b end) "
        "return S(table.concat(log, ','))",
        "return S(pcall(table.sort, logged({3, 1, 2}, {}), 'x'))",
        "return S(pcall(table.sort, logged({3, 1, {}}, {})))",
        "return S(pcall(table.sort, logged({3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}), function() return true end))",
        "return S(pcall(table.sort, setmetatable({}, {__len = function() return 'x' end})))",
        "return S(pcall(table.sort, setmetatable({}, {__len = function() error('no length') end})))",
        "return S(pcall(table.sort, proxy({__index = {}, __newindex = {}, __len = function() return 2^31 end})))",
        "return S(pcall(table.sort, proxy({__index = {}})))",
        "local t = {3, 1, 2} table.sort(t, rawequal) return S(t)",
        "local t = setmetatable({5, 3, 1}, {__len = rawlen}) table.sort(t) return S(t)",
        "table.sort(logged({3, 1, 2}, {}), 1)",
        "table.sort(setmetatable({}, {__len = function() return 1.5 end}))",
        "return S(pcall(table.sort, {3, 1, 2}, function() return true end))",
        "return S(pcall(table.sort, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, function() return true "
        "end))",
        "return S(pcall(table.sort, {1, 'x', 3}))",
        "return S(pcall(table.sort, {3, 1, 2}, function(a, b) error('in comparator') end))",
        "return S(pcall(table.sort, {3, 1, 2}, function(a, b) error('invalid order function for sorting', 0) end))",
        "return S(pcall(table.sort, {3, 1, 2}, function(a, b) error({}) end))",
        "return S(pcall(table.sort, {3, 1, 2}, 1))",
        "return S(pcall(table.sort, {3}, 1), pcall(table.sort, {}, 'x'))",
        "return S(pcall(table.sort, 1))",
        "return S(pcall(table.sort, setmetatable({}, {__len = function() return 2^31 - 1 end})))",
        "return S(pcall(table.sort, setmetatable({}, {__len = function() return 2^31 end})))",
        "return S(coroutine.resume(coroutine.create(function() table.sort({3, 1, 2}, function(a, b) "
        "coroutine.yield() return a < b end) end)))",
        "table.sort({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, function() return true end)",
        "table.sort({3, 2, 1}, 'x')",
        "local t = {} local function f(a) table.sort(a, 1) end f({2, 1})",
    });
}

// Positions count bytes. In 'aé€𝄞b' the characters take 1, 2, 3, 4 and 1 bytes and start at 1, 2,
// 4, 7 and 11, so utf8.offset(s, 3) is 4, offset(s, 6) is 12, one past the end, and offset(s, 7)
// is nil. The strings of two million bytes ask for more results than Lua's stack can hold, so byte
// and codepoint must fail there with the stock text.
TEST_F(SizedTest, string_byte_and_the_utf8_functions_behave_as_the_stock_ones) {
    // A call that is not last in an S(...) list is cut to its first result, or to nil if it gives
    // none. The argument number in an error depends on the call form: ('abc'):byte({}) blames
    // argument 1, as self is not counted, and string.byte('abc', {}) argument 2. The doubled
    // backslash leaves \xff for Lua to decode, which reads exactly two hex digits; C++ would read
    // on and take the b of \xffb into the number.
    expect_same({
        // string.byte
        "local s = 'hello' return S(s:byte(), s:byte(2), s:byte(-1), s:byte(2, 4), s:byte(-3, -1), s:byte(0), "
        "s:byte(10), s:byte(3, 2), s:byte(-10, 2), s:byte(1, 100), s:byte(1, -10), (''):byte())",
        "return S(string.byte('abc', math.mininteger, math.maxinteger), string.byte('abc', math.maxinteger))",
        "return S(pcall(string.byte, {}))",
        "return S(pcall(string.byte, 'abc', 'x'))",
        "return S(pcall(string.byte, 'abc', 1, 2.5))",
        "return S(pcall(string.byte, 123, 2))",
        "return S(pcall(string.byte, ('x'):rep(2e6), 1, -1))",
        "('abc'):byte({})",
        "string.byte('abc', {})",
        "local b = string.byte b('x', 'y')",
        // utf8.len
        "return S(utf8.len('héllo'), utf8.len('héllo', 3), utf8.len('héllo', -2), utf8.len('héllo', 1, 2), "
        "utf8.len(''), utf8.len('abc', 4), utf8.len('abc', 1, 0), utf8.len('abc', 2, 1))",
        "return S(utf8.len('a\\xffb'), utf8.len('\\xed\\xa0\\x80'), utf8.len('\\xed\\xa0\\x80', 1, -1, true), "
        "utf8.len('\\xf4\\x90\\x80\\x80'), utf8.len('\\xf4\\x90\\x80\\x80', 1, -1, true), utf8.len('\\xc0\\x80'), "
        "utf8.len('h\\xc3'), utf8.len('\\x80'))",
        "return S(pcall(utf8.len, 'abc', 5))",
        "return S(pcall(utf8.len, 'abc', 0))",
        "return S(pcall(utf8.len, 'abc', 1, 4))",
        "return S(pcall(utf8.len, 'abc', -5))",
        "return S(pcall(utf8.len, {}))",
        "utf8.len('abc', 9)",
        // utf8.codepoint
        "return S(utf8.codepoint('héllo'), utf8.codepoint('héllo', 1, -1), utf8.codepoint('héllo', 2), "
        "utf8.codepoint('héllo', -1), utf8.codepoint('abc', 3, 2), utf8.codepoint('\\xed\\xa0\\x80', 1, 1, true))",
        "return S(pcall(utf8.codepoint, 'h\\xffllo', 1, -1))",
        "return S(pcall(utf8.codepoint, 'h\\xc3', 1, -1))",
        "return S(pcall(utf8.codepoint, 'abc', 0))",
        "return S(pcall(utf8.codepoint, 'abc', 1, 4))",
        "return S(pcall(utf8.codepoint, 'abc', -9))",
        "return S(pcall(utf8.codepoint, ('x'):rep(2e6), 1, -1))",
        "return S(pcall(utf8.codepoint, 'abc', 'x'))",
        "utf8.codepoint('\\xff')",
        "utf8.codepoint('abc', 1, 9)",
        // utf8.offset
        "local s = 'aé€𝄞b' return S(utf8.offset(s, 1), utf8.offset(s, 2), utf8.offset(s, 3), utf8.offset(s, 5), "
        "utf8.offset(s, 6), utf8.offset(s, 7), utf8.offset(s, -1), utf8.offset(s, -2), utf8.offset(s, -5), "
        "utf8.offset(s, -6), utf8.offset(s, 0, 3), utf8.offset(s, 0, 7), utf8.offset(s, 0, 1), utf8.offset(s, 2, 2), "
        "utf8.offset(s, -1, 4), utf8.offset(s, 1, #s + 1), utf8.offset(s, 0, #s + 1), utf8.offset('', 1), "
        "utf8.offset('', -1), utf8.offset('', 0))",
        "return S(utf8.offset('\\x80\\x80\\x80', 0, 3), utf8.offset('a\\x80\\x80\\x80b', 2), "
        "utf8.offset('a\\x80\\x80\\x80b', -1))",
        "return S(pcall(utf8.offset, 'aé', 1, 3))",
        "return S(pcall(utf8.offset, 'abc', 1, 5))",
        "return S(pcall(utf8.offset, 'abc', 1, 0))",
        "return S(pcall(utf8.offset, 'abc'))",
        "return S(pcall(utf8.offset, 'abc', -1, -9))",
        // utf8.codes
        "local out = {} for p, c in utf8.codes('aé€\\x80\\x80𝄞b') do out[#out + 1] = p .. '=' .. c end "
        "for p, c in utf8.codes('\\xed\\xa0\\x80x', true) do out[#out + 1] = p .. '=' .. c end "
        "for p, c in utf8.codes('') do out[#out + 1] = 'none' end return S(table.concat(out, ','))",
        "return S(pcall(function() for p, c in utf8.codes('ab\\xffc') do end end))",
        "return S(pcall(function() for p, c in utf8.codes('\\xed\\xa0\\x80') do end end))",
        "return S(pcall(utf8.codes), pcall(utf8.codes, {}), select('#', utf8.codes('x')))",
        "local f, s, i = utf8.codes('héllo') return S(f(s, i), f(s, 1), f(s, 2), f(s, 3), f(s, 99), pcall(f, {}, 1))",
        "for _ in utf8.codes('a\\xc3') do end",
        "utf8.codes(nil)",
        "utf8.offset('aé', 1, 3)",
        "utf8.offset('abc', 1, 9)",
    });
}

// Every byte string made of a few interesting bytes, up to four long, and some longer
// random ones: utf8.len, codepoint and offset decode them as the stock ones do.
TEST_F(SizedTest, the_utf8_functions_decode_every_short_byte_string_as_the_stock_ones) {
    // The 21 bytes are combined to a depth of three, 21 + 441 + 9261 = 9723 strings, followed by
    // 2000 strings of 12 bytes and 11 fixed ones. The seed is fixed, so both states build the same
    // strings. Each string adds one line with nine results. offset with 2 or -1 goes through
    // pcall, as a start on a continuation byte raises an error; with 0 it steps back to the start
    // of the character instead.
    const char* chunk = R"lua(
        local bytes = {0x41, 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xfc,
                       0xfd, 0xfe, 0xff, 0xa0, 0x90, 0x8f}
        local out = {}
        local function try(s)
            out[#out + 1] = S(utf8.len(s)) .. '|' .. S(utf8.len(s, 1, -1, true)) .. '|' ..
                S(pcall(utf8.codepoint, s, 1, -1)) .. '|' .. S(pcall(utf8.codepoint, s, 1, -1, true)) .. '|' ..
                S(pcall(utf8.offset, s, 2)) .. '|' .. S(pcall(utf8.offset, s, -1)) .. '|' .. S(utf8.offset(s, 0, #s))
                .. '|' .. S(pcall(function() local n = 0 for p, c in utf8.codes(s) do n = n + p * c end return n end))
                .. '|' .. S(pcall(function() local n = 0 for p, c in utf8.codes(s, true) do n = n + p * c end return n end))
        end
        local function build(prefix, depth)
            if depth == 0 then return end
            for _, b in ipairs(bytes) do
                local s = prefix .. string.char(b)
                try(s)
                build(s, depth - 1)
            end
        end
        build('', 3)
        local seed = 12345
        for _ = 1, 2000 do
            local t = {}
            for i = 1, 12 do
                seed = (seed * 1103515245 + 12345) % 2147483648
                t[i] = bytes[seed % #bytes + 1]
            end
            try(string.char(table.unpack(t)))
        end
        -- Every 6-byte lead with continuation bytes, at the edges of each length.
        for _, s in ipairs({'\xf4\x8f\xbf\xbf', '\xf7\xbf\xbf\xbf', '\xf8\x88\x80\x80\x80', '\xfb\xbf\xbf\xbf\xbf',
                            '\xfc\x84\x80\x80\x80\x80', '\xfd\xbf\xbf\xbf\xbf\xbf', '\xfc\x80\x80\x80\x80\x80',
                            '\xe0\x9f\xbf', '\xe0\xa0\x80', '\xf0\x8f\xbf\xbf', '\xf0\x90\x80\x80'}) do
            try(s)
        end
        return table.concat(out, '\n')
    )lua";
    const auto expected = run(pair_.stock(), chunk);
    const auto got = run(pair_.ours(), chunk);
    // Guards against a match of two failures: if the chunk itself raised an error, both states
    // could return the same short text and compare equal. With 11734 strings the real text is far
    // longer than this.
    ASSERT_GT(expected.size(), 10000u) << expected;
    if (got != expected) {
        // Name the first line that differs rather than print both texts whole.
        std::size_t at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
        // Searches back from the first difference to the newline before it; in the first line
        // there is none, and npos then stands for offset 0. The offset also fits got, because both
        // texts are equal up to at.
        const auto line_start = expected.rfind('\n', at);
        FAIL() << "first difference near: " << expected.substr(line_start == std::string::npos ? 0 : line_start, 200)
               << "\nours: " << got.substr(line_start == std::string::npos ? 0 : line_start, 200);
    }
}

// A call whose work is more than the budget has left fails before it starts: the
// table it would have reordered is as it was. One that fits runs.
TEST(SizedBudgetTest, a_call_pays_for_its_work_before_doing_it) {
    constexpr int size = 200'000;
    struct Case {
        const char* call;
        bool fits;  // in a budget of 100,000 instructions
    };
    // The false cases touch a whole table or string: e holds empty strings, so its concat makes no
    // bytes and the cost lies in the count of elements, and utf8.len(s) walks 2,000,000 bytes. The
    // true ones stay near a thousand elements per call. In the last two, insert and remove bring
    // the length of t back to 200,000 and leave slots 1 and 2 alone, so the check after a refused
    // sort still holds.
    const Case cases[] = {
        {"table.insert(t, 1, 0)", false},
        {"table.remove(t, 1)", false},
        {"table.move(t, 1, #t, 2)", false},
        {"table.sort(t, function(a, b) return a > b end)", false},
        {"table.sort(t)", false},
        {"local _ = table.concat(e)", false},
        {"local _ = utf8.len(s) + utf8.offset(s, -1)", false},
        {"local _ = utf8.len(s, 1, 1000) + utf8.offset(s, 2) + select('#', utf8.codepoint(s, 1, 1000))", true},
        {"local _ = s:byte(1, 1000), table.unpack(t, 1, 1000)", true},
        {"table.insert(t, #t - 1000, 0) table.remove(t, #t - 1000) table.sort(t, function(a, b) return a < b end)",
         false},
        {"table.insert(t, #t - 1000, 0) table.remove(t, #t - 1000) table.move(t, 1, 1000, 2)", true},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // A new state per case, since the fitting calls change t, which the next case needs in its
        // first order.
        auto state =
            State::create(io.get_executor(), Limits{.memory_limit_bytes = 0, .instruction_budget = 100'000}).value();
        luaL_openlibs(state->lua());
        ASSERT_TRUE(open_budgeted_library(*state));
        // Made from C, each with a budget of its own, so that building them costs nothing here.
        ASSERT_TRUE(state->protect([](lua_State* L) {
            lua_createtable(L, size, 0);
            for (int i = 1; i <= size; ++i) {
                lua_pushinteger(L, i);
                lua_rawseti(L, -2, i);
            }
            lua_setglobal(L, "t");
        }));
        ASSERT_TRUE(state->protect([](lua_State* L) {
            lua_createtable(L, size, 0);
            for (int i = 1; i <= size; ++i) {
                lua_pushliteral(L, "");
                lua_rawseti(L, -2, i);
            }
            lua_setglobal(L, "e");
            const std::string s(10 * size, 'x');
            lua_pushlstring(L, s.data(), s.size());
            lua_setglobal(L, "s");
        }));
        std::string error;
        // luaL_dostring catches the error itself, so protect ends normally and its result says
        // nothing about the call; the text in error does. It is copied out because the Lua value
        // lives only as long as the state keeps it.
        ASSERT_TRUE(state->protect([&](lua_State* L) {
            if (luaL_dostring(L, c.call) != LUA_OK) error = describe_value(L, -1);
        }));
        // A call that fits may rightly have changed t, as table.move(t, 1, 1000, 2) does to slot
        // 2, so the order is checked for refused calls alone.
        if (c.fits) {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_EQ(error, instruction_budget_exceeded);
        std::string order;
        ASSERT_TRUE(state->protect([&](lua_State* L) {
            lua_getglobal(L, "t");
            // These slots show work that was done after all: a finished insert at 1 would give 0 1
            // 199999 200000, a remove at 1 gives 2 3 nil nil, the move 1 1 199999 200000 and the
            // descending sort 200000 199999 1 nil.
            for (const int i : {1, 2, size, size + 1}) {
                lua_rawgeti(L, -1, i);
                order += describe_value(L, -1) + " ";
                lua_pop(L, 1);
            }
        }));
        EXPECT_EQ(order, "1 2 200000 nil ");
    }
}

}  // namespace
