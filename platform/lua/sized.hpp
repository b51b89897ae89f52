#pragma once
// Library functions whose work grows with the length of a table or string they are
// given without producing bytes (which the allocator charges already): table.insert,
// remove, move, unpack, concat and sort, utf8.len, offset, codepoint and codes, and
// string.byte.
// Each pays for its work on the state's instruction budget before doing it, so that a
// script cannot loop over a costly call for the price of a few instructions.
//
// They are called by the script directly, never through a wrapper: Lua names a
// function in its argument errors after the call site and places the error at the
// caller's line, which a C wrapper calling the stock function would hide. So each is
// ours, with the stock results, argument checks and error texts (a differential test
// holds them to it), except table.sort: it pays and hands the sorting to the stock
// function in a protected call, and raises the errors the stock function raises itself
// again from its own frame, where they take the script's line and the function's name.
//
// Costs: one instruction per element moved, read or pushed; one per
// bytes_per_instruction bytes or characters scanned (for a step of utf8.codes, only
// the continuation bytes it skips); n * ceil(log2 n) for sorting n elements, or one
// per comparison when the length comes from a __len (a comparator's own code is
// counted by the count hook as it runs).

#include <lua.hpp>

namespace platform::lua {

// Replaces those functions in the table, string and utf8 libraries in the globals of
// L (a library that is not open is left alone). Only the state's own tables may hold
// them: they reach the budget through State::from.
void open_sized_functions(lua_State* L);

}  // namespace platform::lua
