/*
 * Provides string.find, match, gmatch and gsub on a backtracking matcher whose work is charged to
 * the state's instruction budget. The four functions choose the places in the subject and call
 * match_at for each; match walks the pattern, and its helpers for captures and repetitions call
 * match again for the rest of it. Captures stay in the Matcher until the next match_at, so results
 * are pushed straight after a success. Steps gather in the Matcher and are charged in batches,
 * with the remainder charged when it is destroyed.
 */
#include "platform/lua/patterns.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/lua/state.hpp"

namespace platform::lua {

namespace {

constexpr int max_captures = 32;
// How deep the matcher may recurse (captures and repetitions nest a level each):
// deeper patterns fail with "pattern too complex" instead of exhausting the C stack.
constexpr int max_depth = 200;
// Steps are charged to the budget in batches of this many.
constexpr std::uint32_t charge_batch = 1024;

constexpr std::ptrdiff_t still_open = -1;   // capture length while its ')' is not reached
constexpr std::ptrdiff_t is_position = -2;  // capture length of a position capture "()"

constexpr char specials[] = "^$*+?.([%-";

struct Capture {
    const char* start;
    std::ptrdiff_t length;
};

// Whether c belongs to the class named by letter (as in "%a"); any other character
// after '%' stands for itself.
bool in_class(unsigned char c, unsigned char letter) {
    bool member = false;
    // An upper-case letter selects the same class here and is turned into its complement at the
    // end: %D accepts 'x' because isdigit gives false.
    switch (std::tolower(letter)) {
    case 'a':
        member = std::isalpha(c);
        break;
    case 'c':
        member = std::iscntrl(c);
        break;
    case 'd':
        member = std::isdigit(c);
        break;
    case 'g':
        member = std::isgraph(c);
        break;
    case 'l':
        member = std::islower(c);
        break;
    case 'p':
        member = std::ispunct(c);
        break;
    case 's':
        member = std::isspace(c);
        break;
    case 'u':
        member = std::isupper(c);
        break;
    case 'w':
        member = std::isalnum(c);
        break;
    case 'x':
        member = std::isxdigit(c);
        break;
    case 'z':
        member = c == '\0';
        break;  // kept from Lua 5.1: "%z" is the zero byte
    default:
        return letter == c;
    }
    return std::isupper(letter) ? !member : member;
}

// Whether c is in the set whose items run from first (just after '[') to close (its ']').
bool in_set(unsigned char c, const char* first, const char* close) {
    bool complement = false;
    const char* p = first;
    if (*p == '^') {
        complement = true;
        ++p;
    }
    bool member = false;
    while (p < close && !member) {
        if (*p == '%') {
            member = in_class(c, static_cast<unsigned char>(p[1]));
            p += 2;
        } else if (p + 2 < close && p[1] == '-') {
            // A range needs a byte on both sides of '-' before the closing ']': [a-z] spans a to
            // z, while in [a-] both 'a' and '-' are plain items. Comparing as unsigned keeps bytes
            // above 127 in order.
            member = static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2]);
            p += 3;
        } else {
            member = static_cast<unsigned char>(*p) == c;
            ++p;
        }
    }
    return member != complement;
}

// Matches one pattern against one subject. It holds raw pointers into Lua strings, so both strings
// must stay reachable, on the stack or as upvalues, while it lives. One Matcher serves many
// attempts in turn; each match_at forgets the captures of the one before, but the steps keep
// adding up.
class Matcher {
public:
    Matcher(lua_State* L, const char* subject, std::size_t subject_length, const char* pattern,
            std::size_t pattern_length)
        : L_(L),
          state_(State::from(L)),
          subject_(subject),
          subject_end_(subject + subject_length),
          pattern_end_(pattern + pattern_length) {}

    ~Matcher() { settle(); }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // The end of a match of pattern p starting at s, or null.
    const char* match_at(const char* s, const char* p) {
        captures_ = 0;
        depth_ = 0;
        return match(s, p);
    }

    // Pushes the captures of the match s..e (the whole match when there are none and
    // s is given); returns how many.
    int push_captures(const char* s, const char* e) {
        // find passes null for s, as it returns the whole match by position; without captures it
        // gets nothing more from here.
        const int count = (captures_ == 0 && s) ? 1 : captures_;
        luaL_checkstack(L_, count, "too many captures");
        for (int i = 0; i < count; ++i) push_capture(i, s, e);
        return count;
    }

    // Pushes capture i of the match s..e; capture 0 of a pattern without captures is
    // the whole match.
    void push_capture(int i, const char* s, const char* e) {
        // Index 0 is let through so that %1 in a replacement stands for the whole match when the
        // pattern has no captures; a higher index is an error.
        if (i >= captures_) {
            if (i != 0) luaL_error(L_, "invalid capture index %%%d", i + 1);
            lua_pushlstring(L_, s, static_cast<std::size_t>(e - s));
            return;
        }
        const Capture& capture = capture_[i];
        // A pattern such as "(a" can match to its end with the capture never closed; the fault
        // shows only when the capture is pushed.
        if (capture.length == still_open) luaL_error(L_, "unfinished capture");
        if (capture.length == is_position)
            lua_pushinteger(L_, static_cast<lua_Integer>(capture.start - subject_) + 1);
        else
            lua_pushlstring(L_, capture.start, static_cast<std::size_t>(capture.length));
    }

    int captures() const { return captures_; }

    // Charges work done beside the matching proper (bytes compared or scanned).
    void charge(std::uint64_t steps) {
        steps_ += steps;
        if (steps_ >= charge_batch) flush();
    }

    // Charges what is left; a spent budget then stops the script at its next instruction.
    void settle() {
        if (steps_ > 0) state_.charge(steps_);
        steps_ = 0;
    }

private:
    // Counts one nested match for as long as it is in scope, so each way out of match lowers the
    // depth again.
    struct Level {
        int& depth;
        explicit Level(int& d) : depth(d) { ++depth; }
        ~Level() { --depth; }
    };

    void step() {
        if (++steps_ >= charge_batch) flush();
    }

    void flush() {
        const std::uint64_t due = steps_;
        // Cleared before the charge, so that the destructor does not charge the same steps again
        // when the budget error is raised.
        steps_ = 0;
        if (!state_.charge(due)) state_.raise_budget_exceeded(L_);
    }

    // The end of the single-character class (".", "%x", "[set]" or a plain byte) at p.
    const char* class_end(const char* p) {
        const char c = *p++;
        if (c == '%') {
            if (p == pattern_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
            return p + 1;
        }
        if (c != '[') return p;
        if (p < pattern_end_ && *p == '^') ++p;
        // The first item may be ']' itself.
        for (bool first = true;; first = false) {
            if (p == pattern_end_) luaL_error(L_, "malformed pattern (missing ']')");
            // In "[]x]" the first ']' is an item and the second ends the set. The byte after a '%'
            // is skipped below, so "[%]x]" also ends at its last bracket.
            if (!first && *p == ']') return p + 1;
            if (*p++ == '%') {
                if (p == pattern_end_) luaL_error(L_, "malformed pattern (missing ']')");
                ++p;
            }
        }
    }

    // Whether the byte c matches the class from p to its end ep.
    static bool matches(unsigned char c, const char* p, const char* ep) {
        switch (*p) {
        case '.':
            return true;
        case '%':
            return in_class(c, static_cast<unsigned char>(p[1]));
        case '[':
            return in_set(c, p + 1, ep - 1);
        default:
            return static_cast<unsigned char>(*p) == c;
        }
    }

    bool matches_at(const char* s, const char* p, const char* ep) const {
        return s < subject_end_ && matches(static_cast<unsigned char>(*s), p, ep);
    }

    // Matches the pattern from p on at s and returns where the match ends in the subject. Plain
    // items, and a '?' item left out, go round the loop without nesting. Captures and repetitions
    // call match again for what follows them, so that a null from there lets them undo their
    // change or try another length.
    const char* match(const char* s, const char* p) {
        Level level(depth_);
        if (depth_ > max_depth) luaL_error(L_, "pattern too complex");
        for (;;) {
            step();
            if (p == pattern_end_) return s;
            switch (*p) {
            case '(':
                if (p + 1 < pattern_end_ && p[1] == ')') return open_capture(s, p + 2, is_position);
                return open_capture(s, p + 1, still_open);
            case ')':
                return close_capture(s, p + 1);
            case '$':
                // Only a '$' at the very end is an anchor; elsewhere it goes on as a plain byte.
                if (p + 1 == pattern_end_) return s == subject_end_ ? s : nullptr;
                break;
            case '%':
                if (p + 1 == pattern_end_) break;  // class_end names the fault
                if (p[1] == 'b') {
                    s = balanced(s, p + 2);
                    if (!s) return nullptr;
                    p += 4;
                    continue;
                }
                if (p[1] == 'f') {
                    p += 2;
                    if (p == pattern_end_ || *p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
                    const char* ep = class_end(p);
                    // The subject counts as having a zero byte before its start and after its end.
                    // In "the", %f[%w] matches at offset 0, since the zero byte is outside the set
                    // and 't' is inside, and %f[%W] matches at offset 3.
                    const auto before = static_cast<unsigned char>(s == subject_ ? '\0' : s[-1]);
                    const auto after = static_cast<unsigned char>(s < subject_end_ ? *s : '\0');
                    if (in_set(before, p + 1, ep - 1) || !in_set(after, p + 1, ep - 1)) return nullptr;
                    p = ep;
                    continue;
                }
                if (std::isdigit(static_cast<unsigned char>(p[1]))) {
                    s = same_as_capture(s, p[1]);
                    if (!s) return nullptr;
                    p += 2;
                    continue;
                }
                break;
            default:
                break;
            }
            // A single-character class, perhaps repeated.
            const char* ep = class_end(p);
            const bool here = matches_at(s, p, ep);
            const char repeat = ep < pattern_end_ ? *ep : '\0';
            switch (repeat) {
            case '?':
                if (here) {
                    // Tries with the byte first; if the rest then fails, the loop goes on without
                    // it from the same s.
                    if (const char* end = match(s + 1, ep + 1)) return end;
                }
                p = ep + 1;
                continue;
            case '+':
                return here ? longest(s + 1, p, ep) : nullptr;
            case '*':
                return longest(s, p, ep);
            case '-':
                return shortest(s, p, ep);
            default:
                if (!here) return nullptr;
                ++s;
                p = ep;
                continue;
            }
        }
    }

    // As many repetitions as match, then fewer until the rest of the pattern matches.
    const char* longest(const char* s, const char* p, const char* ep) {
        // With a*ab on "aaab", count reaches 3; the rest, "ab", fails at offset 3, then matches at
        // offset 2 and ends at 4.
        std::size_t count = 0;
        while (matches_at(s + count, p, ep)) {
            step();
            ++count;
        }
        for (;;) {
            if (const char* end = match(s + count, ep + 1)) return end;
            if (count == 0) return nullptr;
            --count;
        }
    }

    // As few repetitions as let the rest of the pattern match.
    const char* shortest(const char* s, const char* p, const char* ep) {
        for (;;) {
            // With a-b on "aab", b is tried at offsets 0, 1 and 2; after each failure one more a
            // must match before the next try.
            if (const char* end = match(s, ep + 1)) return end;
            if (!matches_at(s, p, ep)) return nullptr;
            ++s;
        }
    }

    const char* open_capture(const char* s, const char* p, std::ptrdiff_t kind) {
        if (captures_ >= max_captures) luaL_error(L_, "too many captures");
        capture_[captures_] = Capture{s, kind};
        ++captures_;
        const char* end = match(s, p);
        // Undone on failure, so a caller that tries another length finds the captures as they
        // were.
        if (!end) --captures_;
        return end;
    }

    const char* close_capture(const char* s, const char* p) {
        // Finds the innermost capture still open: in ((a)b) the first ')' closes index 1, and the
        // second passes over it and closes index 0. Position captures are passed over too, as
        // their marker differs.
        int open = captures_ - 1;
        while (open >= 0 && capture_[open].length != still_open) --open;
        if (open < 0) luaL_error(L_, "invalid pattern capture");
        capture_[open].length = s - capture_[open].start;
        const char* end = match(s, p);
        // Reopened so that a shorter or longer repetition inside the capture can close it again at
        // a different place.
        if (!end) capture_[open].length = still_open;
        return end;
    }

    // "%bxy" at s, with x and y at p.
    const char* balanced(const char* s, const char* p) {
        if (p + 1 >= pattern_end_) luaL_error(L_, "malformed pattern (missing arguments to '%%b')");
        if (s >= subject_end_ || *s != p[0]) return nullptr;
        const char open = p[0];
        const char close = p[1];
        int depth = 1;
        for (const char* q = s + 1; q < subject_end_; ++q) {
            step();
            // close is tested first, so when both are the same byte, as in %b"", the second one
            // ends the match. For (a(b)c) depth goes 1, 2, 1, 0 and the whole text matches.
            if (*q == close) {
                if (--depth == 0) return q + 1;
            } else if (*q == open) {
                ++depth;
            }
        }
        return nullptr;
    }

    // "%1".."%9": the text of that capture again.
    const char* same_as_capture(const char* s, char digit) {
        const int i = digit - '1';
        // %0 gives -1 and is refused, and so is a capture named inside itself, as its text has no
        // end yet.
        if (i < 0 || i >= captures_ || capture_[i].length == still_open)
            luaL_error(L_, "invalid capture index %%%d", i + 1);
        const Capture& capture = capture_[i];
        if (capture.length == is_position) return nullptr;  // a position is no text
        const auto length = static_cast<std::size_t>(capture.length);
        charge(length / bytes_per_instruction);
        if (static_cast<std::size_t>(subject_end_ - s) < length || std::memcmp(capture.start, s, length) != 0)
            return nullptr;
        return s + length;
    }

    lua_State* L_;
    State& state_;
    const char* subject_;
    const char* subject_end_;
    const char* pattern_end_;
    int depth_ = 0;
    int captures_ = 0;
    std::uint64_t steps_ = 0;
    Capture capture_[max_captures];
};

// 0-based start of a 1-based, possibly negative init; may be past the end.
std::size_t start_of(lua_Integer init, std::size_t length) {
    // With length 5, an init of 2 gives 1, -2 gives 3, 0 and -9 give 0, and 8 gives 7, which
    // callers must check against the length.
    if (init > 0) return static_cast<std::size_t>(init) - 1;
    if (init == 0 || init < -static_cast<lua_Integer>(length)) return 0;
    return length - static_cast<std::size_t>(-init);
}

bool has_specials(const char* p, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // sizeof less 1 leaves out the terminator, so a zero byte in a pattern counts as plain.
        if (std::memchr(specials, p[i], sizeof specials - 1)) return true;
    }
    return false;
}

// The first place of needle in hay, or null.
const char* plain_search(Matcher& m, const char* hay, std::size_t hay_length, const char* needle,
                         std::size_t needle_length) {
    if (needle_length == 0) return hay;
    if (needle_length > hay_length) return nullptr;
    const char* last = hay + (hay_length - needle_length);
    for (const char* q = hay; q <= last;) {
        const auto* found = static_cast<const char*>(std::memchr(q, needle[0], static_cast<std::size_t>(last - q) + 1));
        if (!found) {
            m.charge(static_cast<std::size_t>(last - q) / bytes_per_instruction);
            return nullptr;
        }
        // Each candidate costs at least 1, so a subject where the needle's first byte is
        // everywhere is paid for by the candidate as well as by the bytes scanned.
        m.charge(static_cast<std::size_t>(found - q) / bytes_per_instruction + 1 +
                 needle_length / bytes_per_instruction);
        if (std::memcmp(found + 1, needle + 1, needle_length - 1) == 0) return found;
        q = found + 1;
    }
    return nullptr;
}

int find_or_match(lua_State* L, bool find) {
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    const char* p = luaL_checklstring(L, 2, &pattern_length);
    const std::size_t start = start_of(luaL_optinteger(L, 3, 1), length);
    // A start just past the last byte is still tried, as an empty match can lie there: find("abc",
    // "", 4) returns 4 and 3.
    if (start > length) {
        luaL_pushfail(L);
        return 1;
    }
    Matcher m(L, s, length, p, pattern_length);
    if (find && (lua_toboolean(L, 4) || !has_specials(p, pattern_length))) {
        const char* found = plain_search(m, s + start, length - start, p, pattern_length);
        if (!found) {
            luaL_pushfail(L);
            return 1;
        }
        lua_pushinteger(L, static_cast<lua_Integer>(found - s) + 1);
        lua_pushinteger(L, static_cast<lua_Integer>(found - s + pattern_length));
        return 2;
    }
    const bool anchored = pattern_length > 0 && *p == '^';
    if (anchored) {
        // match has no case for '^', so it is taken off here; the pattern's end that m holds stays
        // right.
        ++p;
        --pattern_length;
    }
    for (const char* at = s + start;; ++at) {
        if (const char* end = m.match_at(at, p)) {
            if (!find) return m.push_captures(at, end);
            // In "hello", l+ matches from offset 2 up to 4: the start becomes 3, and the exclusive
            // end 4 is already the 1-based place of the last byte.
            lua_pushinteger(L, static_cast<lua_Integer>(at - s) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(end - s));
            return m.push_captures(nullptr, nullptr) + 2;
        }
        if (anchored || at == s + length) break;
    }
    luaL_pushfail(L);
    return 1;
}

int str_find(lua_State* L) { return find_or_match(L, true); }
int str_match(lua_State* L) { return find_or_match(L, false); }

// Where one gmatch iteration goes on from (offsets into the subject).
struct GmatchPlace {
    std::size_t next;
    std::ptrdiff_t last_end;  // -1 before the first match
};

int gmatch_next(lua_State* L) {
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &length);
    const char* p = lua_tolstring(L, lua_upvalueindex(2), &pattern_length);
    auto* place = static_cast<GmatchPlace*>(lua_touserdata(L, lua_upvalueindex(3)));
    Matcher m(L, s, length, p, pattern_length);
    for (std::size_t at = place->next; at <= length; ++at) {
        // A leading '^' is not taken off here, so in gmatch it matches that byte itself.
        const char* end = m.match_at(s + at, p);
        // Never an empty match where the last one ended.
        if (end && end - s != place->last_end) {
            // After an empty match this is the same place again; last_end then rejects that match
            // and the loop moves on. For x* on "ab" this gives empty matches at offsets 0, 1 and
            // 2.
            place->next = static_cast<std::size_t>(end - s);
            place->last_end = end - s;
            return m.push_captures(s + at, end);
        }
    }
    place->next = length + 1;
    return 0;
}

int str_gmatch(lua_State* L) {
    std::size_t length = 0;
    // Called for its check and the length; it also turns a number argument into a string in place,
    // so the closure captures strings.
    luaL_checklstring(L, 1, &length);
    luaL_checkstring(L, 2);
    std::size_t start = start_of(luaL_optinteger(L, 3, 1), length);
    if (start > length) start = length + 1;
    lua_settop(L, 2);
    auto* place = static_cast<GmatchPlace*>(lua_newuserdatauv(L, sizeof(GmatchPlace), 0));
    *place = GmatchPlace{start, -1};
    lua_pushcclosure(L, &gmatch_next, 3);
    return 1;
}

// Appends the replacement string (argument 3) for the match s..e.
void add_replacement_text(lua_State* L, Matcher& m, luaL_Buffer& b, const char* s, const char* e) {
    std::size_t length = 0;
    const char* r = lua_tolstring(L, 3, &length);
    const char* end = r + length;
    while (r < end) {
        const auto* percent = static_cast<const char*>(std::memchr(r, '%', static_cast<std::size_t>(end - r)));
        if (!percent) {
            luaL_addlstring(&b, r, static_cast<std::size_t>(end - r));
            return;
        }
        luaL_addlstring(&b, r, static_cast<std::size_t>(percent - r));
        r = percent + 1;
        const char c = r < end ? *r : '\0';
        if (c == '%') {
            luaL_addchar(&b, '%');
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            if (c == '0') {
                luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
            } else {
                m.push_capture(c - '1', s, e);
                luaL_addvalue(&b);  // a position capture adds its number's text
            }
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", '%');
        }
        ++r;
    }
}

void add_replacement(lua_State* L, Matcher& m, luaL_Buffer& b, const char* s, const char* e, int kind) {
    switch (kind) {
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        const int n = m.push_captures(s, e);
        // No continuation is given, so the replacement function cannot yield.
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        m.push_capture(0, s, e);
        lua_gettable(L, 3);
        break;
    default:
        add_replacement_text(L, m, b, s, e);
        // The text went straight into the buffer, so there is no value on the stack for the code
        // below.
        return;
    }
    if (!lua_toboolean(L, -1)) {  // false or nil: the match stays as it was
        // The buffer may keep a slot of its own on the stack, so the value must go before more
        // text is added.
        lua_pop(L, 1);
        luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    } else {
        luaL_addvalue(&b);
    }
}

int str_gsub(lua_State* L) {
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    const char* p = luaL_checklstring(L, 2, &pattern_length);
    const int kind = lua_type(L, 3);
    // Each replacement ends at a later offset than the one before, from 0 up to length, so a limit
    // of length + 1 never cuts the work short.
    const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(length) + 1);
    luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                     "string/function/table");
    const bool anchored = pattern_length > 0 && *p == '^';
    if (anchored) {
        ++p;
        --pattern_length;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    Matcher m(L, s, length, p, pattern_length);
    std::size_t at = 0;
    std::ptrdiff_t last_end = -1;
    lua_Integer replaced = 0;
    // For gsub("ab", "x*", "-") the empty match at 0 adds "-"; the next try ends at 0 again, so
    // 'a' is copied and at moves to 1. The result is "-a-b-" with 3 replacements.
    while (replaced < most) {
        const char* end = m.match_at(s + at, p);
        if (end && end - s != last_end) {
            ++replaced;
            add_replacement(L, m, b, s + at, end, kind);
            at = static_cast<std::size_t>(end - s);
            last_end = end - s;
        } else if (at < length) {
            luaL_addchar(&b, s[at]);
            ++at;
        } else {
            break;
        }
        if (anchored) break;
    }
    // Copies what is left when the limit or an anchored pattern ended the loop early.
    luaL_addlstring(&b, s + at, length - at);
    luaL_pushresult(&b);
    lua_pushinteger(L, replaced);
    return 2;
}

}  // namespace

void open_patterns(lua_State* L, int string_table) {
    const luaL_Reg functions[] = {
        {"find", &str_find},
        {"match", &str_match},
        {"gmatch", &str_gmatch},
        {"gsub", &str_gsub},
    };
    // Made absolute because the function pushed in the loop would shift a negative index.
    string_table = lua_absindex(L, string_table);
    for (const auto& f : functions) {
        lua_pushcfunction(L, f.func);
        lua_setfield(L, string_table, f.name);
    }
}

}  // namespace platform::lua
