#pragma once
// string.find, string.match, string.gmatch and string.gsub with Lua 5.4's pattern
// language, matched by our own backtracking matcher, which charges its steps to the
// state's instruction budget (one step, one instruction): a pattern that backtracks
// without end stops with "instruction budget exceeded" like any loop in the script.
//
// Results, argument checks and error texts are those of the stock library; a
// differential test holds them to it. Only the state's own tables may hold these
// functions: they reach the budget through State::from.

#include <lua.hpp>

namespace platform::lua {

// Sets find, match, gmatch and gsub in the table at index string_table.
void open_patterns(lua_State* L, int string_table);

}  // namespace platform::lua
