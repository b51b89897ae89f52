#include "platform/lua/sized.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/lua/state.hpp"

namespace platform::lua {

namespace {

// Work paid for in advance is paid at most this many instructions at a time, so that
// a call ending early (an error, a character that does not decode) overpays little.
constexpr lua_Unsigned batch_instructions = 1024;

void pay(lua_State* L, lua_Unsigned instructions) {
    auto& state = State::from(L);
    if (!state.charge(instructions)) state.raise_budget_exceeded(L);
}

// Work of about `bound` pieces, done one piece at a time and paid for before each
// batch of pieces; `per_instruction` pieces cost one instruction.
class Meter {
public:
    Meter(lua_State* L, lua_Unsigned bound, lua_Unsigned per_instruction)
        : L_(L),
          left_(bound),
          per_(per_instruction) {}

    void step() {
        if (prepaid_ == 0) prepay();
        --prepaid_;
    }

private:
    void prepay() {
        // Past the bound (which only estimates) each piece is paid as it comes.
        prepaid_ = std::max<lua_Unsigned>(1, std::min(left_, batch_instructions * per_));
        left_ -= std::min(left_, prepaid_);
        pay(L_, (prepaid_ + per_ - 1) / per_);
    }

    lua_State* L_;
    lua_Unsigned left_;
    lua_Unsigned per_;
    lua_Unsigned prepaid_ = 0;
};

lua_Unsigned distance(lua_Integer from, lua_Integer to) {
    return to > from ? static_cast<lua_Unsigned>(to) - static_cast<lua_Unsigned>(from) : 0;
}

// --- table ---

// What a table function does with a value that is not a table: a value with a
// metatable giving those operations passes for one.
constexpr int reads = 1;
constexpr int writes = 2;
constexpr int length = 4;

bool has_metafield(lua_State* L, int metatable, const char* name) {
    lua_pushstring(L, name);
    return lua_rawget(L, metatable) != LUA_TNIL;
}

void check_table(lua_State* L, int arg, int needs) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    const int top = lua_gettop(L);
    bool usable = false;
    if (lua_getmetatable(L, arg)) {
        const int metatable = lua_gettop(L);
        usable = (!(needs & reads) || has_metafield(L, metatable, "__index")) &&
                 (!(needs & writes) || has_metafield(L, metatable, "__newindex")) &&
                 (!(needs & length) || has_metafield(L, metatable, "__len"));
    }
    lua_settop(L, top);
    if (!usable) luaL_checktype(L, arg, LUA_TTABLE);
}

int table_insert(lua_State* L) {
    check_table(L, 1, reads | writes | length);
    // The first free slot. A __len may answer any integer: wrap as Lua's integers do.
    const auto free_slot = static_cast<lua_Integer>(static_cast<lua_Unsigned>(luaL_len(L, 1)) + 1u);
    lua_Integer pos = free_slot;
    switch (lua_gettop(L)) {
    case 2:
        break;
    case 3: {
        pos = luaL_checkinteger(L, 2);
        // 1 <= pos <= free_slot, read unsigned so that no length makes it overflow.
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(free_slot), 2,
                      "position out of bounds");
        pay(L, distance(pos, free_slot));
        for (lua_Integer i = free_slot; i > pos; --i) {
            lua_geti(L, 1, i - 1);
            lua_seti(L, 1, i);
        }
        break;
    }
    default:
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

int table_remove(lua_State* L) {
    check_table(L, 1, reads | writes | length);
    const lua_Integer size = luaL_len(L, 1);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    // Besides the length itself, a position may be 1 .. length + 1.
    if (pos != size)
        // (The stock function blames its first argument here; so do we.)
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 1,
                      "position out of bounds");
    lua_geti(L, 1, pos);
    pay(L, distance(pos, size));
    for (; pos < size; ++pos) {
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
    }
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
}

int table_move(lua_State* L) {
    const lua_Integer from = luaL_checkinteger(L, 2);
    const lua_Integer last = luaL_checkinteger(L, 3);
    const lua_Integer to = luaL_checkinteger(L, 4);
    const int target = lua_isnoneornil(L, 5) ? 1 : 5;
    check_table(L, 1, reads);
    check_table(L, target, writes);
    if (last >= from) {
        luaL_argcheck(L, from > 0 || last < LUA_MAXINTEGER + from, 3, "too many elements to move");
        const lua_Integer count = last - from + 1;
        luaL_argcheck(L, to <= LUA_MAXINTEGER - count + 1, 4, "destination wrap around");
        pay(L, static_cast<lua_Unsigned>(count));
        // Moving up within one table goes from the end, so nothing is overwritten unread.
        const bool backwards = to <= last && to > from && (target == 1 || lua_compare(L, 1, target, LUA_OPEQ));
        if (backwards) {
            for (lua_Integer i = count - 1; i >= 0; --i) {
                lua_geti(L, 1, from + i);
                lua_seti(L, target, to + i);
            }
        } else {
            for (lua_Integer i = 0; i < count; ++i) {
                lua_geti(L, 1, from + i);
                lua_seti(L, target, to + i);
            }
        }
    }
    lua_pushvalue(L, target);
    return 1;
}

int table_unpack(lua_State* L) {
    lua_Integer i = luaL_optinteger(L, 2, 1);
    const lua_Integer last = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
    if (i > last) return 0;
    const lua_Unsigned extra = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(i);
    if (extra >= static_cast<lua_Unsigned>(INT_MAX) || !lua_checkstack(L, static_cast<int>(extra + 1)))
        return luaL_error(L, "too many results to unpack");
    const int count = static_cast<int>(extra + 1);
    pay(L, static_cast<lua_Unsigned>(count));
    for (; i < last; ++i) lua_geti(L, 1, i);
    lua_geti(L, 1, last);
    return count;
}

void add_element(lua_State* L, luaL_Buffer& b, lua_Integer i) {
    lua_geti(L, 1, i);
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1),
                   static_cast<LUAI_UACINT>(i));
    luaL_addvalue(&b);
}

int table_concat(lua_State* L) {
    check_table(L, 1, reads | length);
    lua_Integer last = luaL_len(L, 1);
    std::size_t separator_length = 0;
    const char* separator = luaL_optlstring(L, 2, "", &separator_length);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    last = luaL_optinteger(L, 4, last);
    // Paid by the element as it goes: a table with a hole stops early with its error.
    // The bytes joined are charged by the allocator.
    Meter meter(L, i <= last ? distance(i, last) + 1 : 0, 1);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (; i < last; ++i) {
        meter.step();
        add_element(L, b, i);
        luaL_addlstring(&b, separator, separator_length);
    }
    if (i == last) {
        meter.step();
        add_element(L, b, i);
    }
    luaL_pushresult(&b);
    return 1;
}

// The stock sort does the sorting, called from here in a protected call. The errors
// it raises itself would name no function and no place in the script (its caller is
// this C function): they are raised again from here, where they take the script's
// line and the function's name as the stock one's would.
int stock_error_mark;

// Message handler of the stock sort's call; upvalue 1 is the stock sort. An error
// the stock sort raised itself (not one from a comparator or a metamethod) comes back
// as {mark, text}.
int mark_stock_error(lua_State* L) {
    lua_Debug ar;
    if (lua_type(L, 1) == LUA_TSTRING && lua_getstack(L, 1, &ar) && lua_getinfo(L, "f", &ar) &&
        lua_rawequal(L, -1, lua_upvalueindex(1))) {
        lua_createtable(L, 2, 0);
        lua_pushlightuserdata(L, &stock_error_mark);
        lua_rawseti(L, -2, 1);
        lua_pushvalue(L, 1);
        lua_rawseti(L, -2, 2);
        return 1;
    }
    lua_settop(L, 1);
    return 1;
}

// Raises the error the stock sort's call ended with (on top of the stack).
[[noreturn]] void raise_sort_error(lua_State* L, int status) {
    if (status == LUA_ERRMEM) {
        lua_pushlstring(L, memory_limit_exceeded.data(), memory_limit_exceeded.size());
        lua_error(L);
    }
    bool marked = false;
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_rawgeti(L, -1, 1);
        marked = lua_touserdata(L, -1) == &stock_error_mark;
        lua_pop(L, 1);
    }
    if (!marked) lua_error(L);
    lua_rawgeti(L, -1, 2);
    const std::string_view text = lua_tostring(L, -1);
    // "bad argument #N to '?' (why)": the stock function found no name for itself.
    constexpr std::string_view bad_argument = "bad argument #";
    if (text.starts_with(bad_argument)) {
        const auto why = text.find("' (");
        if (why != std::string_view::npos && text.ends_with(")")) {
            const int arg = std::atoi(text.data() + bad_argument.size());
            const std::string reason(text.substr(why + 3, text.size() - why - 4));
            luaL_argerror(L, arg, reason.c_str());
        }
    }
    // Raised by luaL_error (the order function, a length that is no integer), which
    // places an error at the caller's line; errors of the VM itself (comparing values
    // that do not compare) name no line when raised in C, the stock sort's included.
    constexpr std::string_view placed[] = {"invalid order function for sorting", "object length is not an integer"};
    for (const auto p : placed)
        if (text == p) luaL_error(L, "%s", p.data());
    lua_error(L);
    std::abort();
}

// The comparison of an unusual sort, one instruction each; upvalue 1, when there is
// one, is the script's comparator.
int charged_comparison(lua_State* L) {
    pay(L, 1);
    if (lua_isnone(L, lua_upvalueindex(1))) {
        lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
        return 1;
    }
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 2, 1);
    return 1;
}

// Upvalues: the stock sort and its message handler.
int table_sort(lua_State* L) {
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    bool plain = false;
    if (lua_type(L, 1) == LUA_TTABLE) {
        plain = luaL_getmetafield(L, 1, "__len") == LUA_TNIL;
        if (!plain) lua_pop(L, 1);
    }
    if (plain) {
        // A plain table: its length reads without running script code, so the
        // arguments are checked here, as the stock sort checks them, and the
        // n * ceil(log2 n) comparisons are paid before it starts.
        const auto n = static_cast<lua_Integer>(lua_rawlen(L, 1));
        if (n <= 1) return 0;
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
        const auto size = static_cast<lua_Unsigned>(n);
        pay(L, size * static_cast<lua_Unsigned>(std::bit_width(size - 1)));
        lua_pushvalue(L, 2);
    } else {
        // A length from a __len, which must run once only, as the stock sort runs it:
        // each comparison is paid as it is made. The stock sort checks the arguments.
        const int comparator = lua_type(L, 2);
        if (comparator == LUA_TNIL) {
            lua_pushcclosure(L, &charged_comparison, 0);
        } else if (comparator == LUA_TFUNCTION) {
            lua_pushvalue(L, 2);
            lua_pushcclosure(L, &charged_comparison, 1);
        } else {
            lua_pushvalue(L, 2);
        }
    }
    const int status = lua_pcall(L, 2, 0, 3);
    if (status != LUA_OK) raise_sort_error(L, status);
    return 0;
}

// --- string ---

// Positions as string.sub reads them: negative ones count from the end.
std::size_t start_position(lua_Integer pos, std::size_t size) {
    if (pos > 0) return static_cast<std::size_t>(pos);
    if (pos == 0 || pos < -static_cast<lua_Integer>(size)) return 1;
    return static_cast<std::size_t>(static_cast<lua_Integer>(size) + pos + 1);
}

std::size_t end_position(lua_State* L, int arg, lua_Integer fallback, std::size_t size) {
    const lua_Integer pos = luaL_optinteger(L, arg, fallback);
    if (pos > static_cast<lua_Integer>(size)) return size;
    if (pos >= 0) return static_cast<std::size_t>(pos);
    if (pos < -static_cast<lua_Integer>(size)) return 0;
    return static_cast<std::size_t>(static_cast<lua_Integer>(size) + pos + 1);
}

int string_byte(lua_State* L) {
    std::size_t size = 0;
    const char* s = luaL_checklstring(L, 1, &size);
    const lua_Integer first_arg = luaL_optinteger(L, 2, 1);
    const std::size_t first = start_position(first_arg, size);
    const std::size_t last = end_position(L, 3, first_arg, size);
    if (first > last) return 0;
    if (last - first >= static_cast<std::size_t>(INT_MAX)) return luaL_error(L, "string slice too long");
    const int count = static_cast<int>(last - first) + 1;
    luaL_checkstack(L, count, "string slice too long");
    pay(L, static_cast<lua_Unsigned>(count));
    for (int k = 0; k < count; ++k) lua_pushinteger(L, static_cast<unsigned char>(s[first - 1 + k]));
    return count;
}

// --- utf8 ---

// Positions as the utf8 functions read them: negative ones count from the end, and
// one before the start is 0.
lua_Integer utf8_position(lua_Integer pos, std::size_t size) {
    if (pos >= 0) return pos;
    if (0u - static_cast<std::size_t>(pos) > size) return 0;
    return static_cast<lua_Integer>(size) + pos + 1;
}

bool continuation(const char* p) { return (static_cast<unsigned char>(*p) & 0xC0) == 0x80; }

// Decodes the sequence at s, of up to six bytes (strings end in '\0', which stops a
// sequence cut short); strict refuses surrogates and values past U+10FFFF. Returns
// where the next one starts, or nullptr for a sequence that is not valid.
const char* decode(const char* s, std::uint32_t& code, bool strict) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) {
        code = lead;
        return s + 1;
    }
    int more = 0;  // continuation bytes after the lead
    if (lead >= 0xC0 && lead < 0xE0)
        more = 1;
    else if (lead >= 0xE0 && lead < 0xF0)
        more = 2;
    else if (lead >= 0xF0 && lead < 0xF8)
        more = 3;
    else if (lead >= 0xF8 && lead < 0xFC)
        more = 4;
    else if (lead >= 0xFC && lead < 0xFE)
        more = 5;
    else
        return nullptr;
    std::uint32_t value = lead & (0x3Fu >> more);
    for (int k = 1; k <= more; ++k) {
        if (!continuation(s + k)) return nullptr;
        value = (value << 6) | (static_cast<unsigned char>(s[k]) & 0x3Fu);
    }
    // The least value of each length: a longer sequence for a smaller one is refused.
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    if (value < least[more]) return nullptr;
    if (strict && (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) return nullptr;
    code = value;
    return s + more + 1;
}

int utf8_len(lua_State* L) {
    std::size_t size = 0;
    const char* s = luaL_checklstring(L, 1, &size);
    lua_Integer first = utf8_position(luaL_optinteger(L, 2, 1), size);
    lua_Integer last = utf8_position(luaL_optinteger(L, 3, -1), size);
    const bool strict = !lua_toboolean(L, 4);
    luaL_argcheck(L, 1 <= first && --first <= static_cast<lua_Integer>(size), 2, "initial position out of bounds");
    luaL_argcheck(L, --last < static_cast<lua_Integer>(size), 3, "final position out of bounds");
    Meter meter(L, first <= last ? distance(first, last) + 1 : 0, bytes_per_instruction);
    lua_Integer count = 0;
    while (first <= last) {
        meter.step();
        std::uint32_t code = 0;
        const char* next = decode(s + first, code, strict);
        if (!next) {
            luaL_pushfail(L);
            lua_pushinteger(L, first + 1);
            return 2;
        }
        first = next - s;
        ++count;
    }
    lua_pushinteger(L, count);
    return 1;
}

int utf8_codepoint(lua_State* L) {
    std::size_t size = 0;
    const char* s = luaL_checklstring(L, 1, &size);
    const lua_Integer first = utf8_position(luaL_optinteger(L, 2, 1), size);
    const lua_Integer last = utf8_position(luaL_optinteger(L, 3, first), size);
    const bool strict = !lua_toboolean(L, 4);
    luaL_argcheck(L, first >= 1, 2, "out of bounds");
    luaL_argcheck(L, last <= static_cast<lua_Integer>(size), 3, "out of bounds");
    if (first > last) return 0;
    if (last - first >= INT_MAX) return luaL_error(L, "string slice too long");
    const int most = static_cast<int>(last - first) + 1;
    luaL_checkstack(L, most, "string slice too long");
    // One instruction per value pushed, as string.byte pays.
    Meter meter(L, static_cast<lua_Unsigned>(most), 1);
    int count = 0;
    const char* end = s + last;
    for (const char* p = s + first - 1; p < end;) {
        meter.step();
        std::uint32_t code = 0;
        p = decode(p, code, strict);
        if (!p) return luaL_error(L, "invalid UTF-8 code");
        lua_pushinteger(L, code);
        ++count;
    }
    return count;
}

int utf8_offset(lua_State* L) {
    std::size_t size = 0;
    const char* s = luaL_checklstring(L, 1, &size);
    lua_Integer n = luaL_checkinteger(L, 2);
    const auto end = static_cast<lua_Integer>(size);
    lua_Integer pos = utf8_position(luaL_optinteger(L, 3, n >= 0 ? 1 : end + 1), size);
    luaL_argcheck(L, 1 <= pos && --pos <= end, 3, "position out of bounds");
    // Bytes it may step over: up to the end going forward, back to the start otherwise.
    Meter meter(L, n > 0 ? distance(pos, end) + 1 : static_cast<lua_Unsigned>(pos) + 1, bytes_per_instruction);
    if (n == 0) {
        // The start of the character pos is in.
        while (pos > 0 && continuation(s + pos)) {
            meter.step();
            --pos;
        }
    } else {
        if (continuation(s + pos)) return luaL_error(L, "initial position is a continuation byte");
        if (n < 0) {
            while (n < 0 && pos > 0) {
                do {
                    meter.step();
                    --pos;
                } while (pos > 0 && continuation(s + pos));
                ++n;
            }
        } else {
            --n;
            while (n > 0 && pos < end) {
                do {
                    meter.step();
                    ++pos;
                } while (continuation(s + pos));
                --n;
            }
        }
    }
    if (n == 0)
        lua_pushinteger(L, pos + 1);
    else
        luaL_pushfail(L);
    return 1;
}

// One step of utf8.codes: from the position of the last character (0 at first) on
// to the start of the next, over any continuation bytes, and decodes it.
int next_code(lua_State* L, bool strict) {
    std::size_t size = 0;
    const char* s = luaL_checklstring(L, 1, &size);
    auto pos = static_cast<lua_Unsigned>(lua_tointeger(L, 2));
    if (pos < size) {
        const lua_Unsigned from = pos;
        while (continuation(s + pos)) ++pos;
        // A step costs the script a few instructions of its own: only a long run of
        // continuation bytes (which the stock function skips silently) costs more.
        pay(L, (pos - from) / bytes_per_instruction);
    }
    if (pos >= size) return 0;
    std::uint32_t code = 0;
    if (!decode(s + pos, code, strict)) return luaL_error(L, "invalid UTF-8 code");
    lua_pushinteger(L, static_cast<lua_Integer>(pos) + 1);
    lua_pushinteger(L, code);
    return 2;
}

int next_code_strict(lua_State* L) { return next_code(L, true); }
int next_code_lax(lua_State* L) { return next_code(L, false); }

int utf8_codes(lua_State* L) {
    const bool lax = lua_toboolean(L, 2);
    luaL_checkstring(L, 1);
    lua_pushcfunction(L, lax ? &next_code_lax : &next_code_strict);
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

void set_functions(lua_State* L, const char* library, const luaL_Reg* functions) {
    lua_getglobal(L, library);
    if (lua_istable(L, -1)) luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
}

}  // namespace

void open_sized_functions(lua_State* L) {
    static constexpr luaL_Reg table_functions[] = {
        {"insert", &table_insert}, {"remove", &table_remove}, {"move", &table_move},
        {"unpack", &table_unpack}, {"concat", &table_concat}, {nullptr, nullptr},
    };
    static constexpr luaL_Reg string_functions[] = {{"byte", &string_byte}, {nullptr, nullptr}};
    static constexpr luaL_Reg utf8_functions[] = {{"len", &utf8_len},
                                                  {"codepoint", &utf8_codepoint},
                                                  {"offset", &utf8_offset},
                                                  {"codes", &utf8_codes},
                                                  {nullptr, nullptr}};
    set_functions(L, LUA_TABLIBNAME, table_functions);
    set_functions(L, LUA_STRLIBNAME, string_functions);
    set_functions(L, LUA_UTF8LIBNAME, utf8_functions);

    lua_getglobal(L, LUA_TABLIBNAME);
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "sort");
        if (lua_iscfunction(L, -1)) {
            lua_pushvalue(L, -1);
            lua_pushcclosure(L, &mark_stock_error, 1);
            lua_pushcclosure(L, &table_sort, 2);
            lua_setfield(L, -2, "sort");
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

}  // namespace platform::lua
