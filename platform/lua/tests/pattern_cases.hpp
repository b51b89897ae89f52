/*
 * Builds string-library calls as the full product of patterns, subjects and argument indices, and
 * holds the Lua driver that turns the indices into arguments. Indices are used because
 * replacements include Lua functions and tables, which a C++ struct cannot carry. A state must
 * load the driver once before its run() is called. The driver looks the function up in the string
 * table at call time, so whichever implementation is installed there is the one exercised.
 */
#pragma once
// The table of pattern-function calls that the differential test runs through ours
// and the stock string library, and that the benchmark times in both.

#include <cstdint>
#include <string>
#include <vector>

namespace pattern_cases {

// One call: string[function](subject, pattern, A[third], B[fourth]) through `run` of
// the driver below; third and fourth index the argument tables (0: nil).
struct Call {
    // Points at a string literal in the calls generated here; the struct does not own it.
    const char* function;
    // Kept as std::string, as is the pattern, because some contain zero bytes and need their
    // length carried along.
    std::string subject;
    std::string pattern;
    // Selects the start position from INITS for match, gmatch and find, but the replacement from
    // REPLS for gsub. For example, 6 means start at -100 for find, and the replacement '%' for
    // gsub.
    std::int64_t third;
    // Selects from PLAIN for find and from COUNTS for gsub; match and gmatch ignore it.
    std::int64_t fourth;
};

// Defines run(function, subject, pattern, third, fourth) in a state: it calls the
// function under pcall and returns what pcall returns; gmatch's results are those of
// each iteration, joined.
inline constexpr const char* driver = R"lua(
    INITS = {1, 2, 0, -1, -3, -100, 5, 11, 12, 13, 100, 1.0}
    local rep_table = {a = 'A', hello = 'HI', [1] = 'one', [3] = 3, x = false, y = {}, l = 1.5}
    REPLS = {
        'X', '%0%0', '%1', '<%1|%2>', '%%', '%', '%x', '%9', 'a%', '', 5, 2.5,
        rep_table,
        function(...) return table.concat({...}, '+') end,
        function() return nil end,
        function() return false end,
        function(c) return c .. c end,
        function() return {} end,
        function() return 7 end,
        function() return true end,
        true,
    }
    COUNTS = {0, 1, 2, -1, 1.0, 3}
    PLAIN = {true, false}

    local function pack(...) return {n = select('#', ...), ...} end

    function run(name, s, p, third, fourth)
        local f = string[name]
        if name == 'gmatch' then
            local ok, it = pcall(f, s, p, INITS[third])
            if not ok then return false, it end
            local out = {}
            for _ = 1, 40 do
                local r = pack(pcall(it))
                if not r[1] then out[#out + 1] = 'error:' .. tostring(r[2]) break end
                if r.n == 1 or r[2] == nil then break end
                for j = 2, r.n do out[#out + 1] = (math.type(r[j]) or type(r[j])) .. ':' .. tostring(r[j]) end
                out[#out + 1] = '|'
            end
            return true, table.concat(out, ',')
        elseif name == 'gsub' then
            return pcall(f, s, p, REPLS[third], COUNTS[fourth])
        elseif name == 'find' then
            return pcall(f, s, p, INITS[third], PLAIN[fourth])
        end
        return pcall(f, s, p, INITS[third])
    end
)lua";

inline const std::vector<std::string>& subjects() {
    // Built on first use and then shared by reference. An entry with zero bytes needs the
    // constructor that takes a length: from a bare literal, "x\0y\0" would end after "x".
    static const std::vector<std::string> all = {
        "",
        "a",
        "hello world",
        "  x = 10, y = 20  ",
        "aaab",
        "(foo(bar))baz[x]",
        "THE (quick) fox",
        std::string("x\0y\0", 4),
        "[]^$%.-*+?",
        "abcabcabc",
        "key=value; k2=v2",
        "\xff\xfe\x01\t\n",
        "a.b-c+d*e?f",
        "123abc456",
        "'quoted' and 'more'",
    };
    return all;
}

inline const std::vector<std::string>& patterns() {
    // Invalid patterns belong here as much as valid ones, since the error texts are compared too.
    // The last two straddle Lua's usual limit of 32 captures: 33 nested groups exceed it and 32
    // just fit.
    static const std::vector<std::string> all = {
        // plain text and classes
        "",
        "a",
        "b",
        "world",
        "abc",
        ".",
        "..",
        "%a+",
        "%d+",
        "%s*",
        "%w+",
        "%W",
        "%p",
        "%x+",
        "%l+",
        "%u+",
        "%c",
        "%g+",
        "%S+",
        "%D",
        "%A",
        "%P+",
        "%.",
        "%%",
        "%-",
        "%(",
        "%z",
        "%q",
        std::string("%\0", 2),
        std::string("\0", 1),
        std::string("y\0", 2),
        // sets
        "[abc]",
        "[^abc]+",
        "[a-z]+",
        "[%a_][%w_]*",
        "[]]",
        "[^]]",
        "[a-]",
        "[-a]",
        "[%]]",
        "[%-]+",
        "[a%-z]",
        "[^%s]+",
        "[%a-z]",
        "[z-a]",
        "[]-a]",
        "[\x01-\xff]+",
        "[%w%p]+",
        "[.]",
        "[^.]",
        // anchors
        "^a",
        "^h",
        "a$",
        "d$",
        "^$",
        "^",
        "$",
        "a^",
        "$a",
        "x*$",
        "^(%w+)",
        "^%s*(.-)%s*$",
        "^.-$",
        // captures
        "(a)",
        "(a*)",
        "()",
        "()a()",
        "(h)(e)(l)",
        "((a)(b))",
        "(%w+)=(%w+)",
        "(.)%1",
        "(a+)%1",
        "(%a)(%a)%2%1",
        "(()a)",
        "(a)()(b)",
        "()(x)()",
        "((.)%2)",
        "(%s*)$",
        // balance and frontier
        "%bxy",
        "%b()",
        "%b[]",
        "%b''",
        "%f[%a]%a+",
        "%f[%A]",
        "%f[%w]%w+",
        "%f[%z]",
        "%f[^%z]",
        "%f[%s]",
        "%b()%b[]",
        "%f[%a]",
        // repetition
        "a-",
        "a-b",
        ".-b",
        ".-",
        "a?",
        "a?b",
        "ab?",
        "a*b",
        "a+b",
        "[ab]*c",
        ".*",
        ".+",
        ".-$",
        "(.-)%s",
        "x*",
        "a*a",
        "%d?%d",
        "[^,]-,",
        ".-(%d+)",
        "%a*%d+",
        "*a",
        "a**",
        "+",
        "-",
        "?a",
        "a?+",
        // malformed, and those that are faults only when the matcher reaches them
        "%",
        "[a",
        "[",
        "[^",
        "(",
        ")",
        "a)",
        "%b",
        "%ba",
        "%f",
        "%fa",
        "%1",
        "(a)%2",
        "(a%1)",
        "%0",
        "(()",
        "[%",
        "a%",
        ")(",
        "(a",
        "x(",
        "%g%",
        "[a-",
        "%f[a",
        "zz%",
        "z[",
        std::string(33, '(') + "a" + std::string(33, ')'),
        std::string(32, '(') + "a" + std::string(32, ')'),
    };
    return all;
}

// Every generated call.
inline std::vector<Call> all() {
    std::vector<Call> calls;
    // These three numbers must equal the lengths of INITS, REPLS and COUNTS in the driver. Too
    // small a number leaves the last entries untried; too large a one reads past the table, gets
    // nil and merely repeats the case of index 0.
    constexpr int inits = 12;
    constexpr int repls = 21;
    constexpr int counts = 6;
    // Having patterns outermost keeps the calls of one pattern next to each other, which the
    // differential test relies on to report a pattern once.
    for (const auto& p : patterns()) {
        for (const auto& s : subjects()) {
            // Starts at 0 so that a nil argument is covered as well. That makes 13 start
            // positions, each with one match, one gmatch and three find calls: 65 calls for a
            // pattern and subject.
            for (std::int64_t i = 0; i <= inits; ++i) {
                calls.push_back(Call{"match", s, p, i, 0});
                calls.push_back(Call{"gmatch", s, p, i, 0});
                // Runs through nil, true and false for the plain flag.
                for (std::int64_t plain = 0; plain <= 2; ++plain) calls.push_back(Call{"find", s, p, i, plain});
            }
            // 22 replacements times 7 counts give 154 calls, so a pattern and subject take 219 in
            // total, and one pattern over the 15 subjects takes 3285. Replacement 0 is nil, which
            // exercises gsub's argument error.
            for (std::int64_t r = 0; r <= repls; ++r)
                for (std::int64_t n = 0; n <= counts; ++n) calls.push_back(Call{"gsub", s, p, r, n});
        }
    }
    return calls;
}

}  // namespace pattern_cases
