#pragma once
// The parts of Lua's standard library that run script code on a state's budget.
//
// The count hook raises "instruction budget exceeded" from inside the hook, and Lua
// runs hooks with further hooks off until a protected call catches the error. So:
//   - every thread that runs script code (an entry's own, or a coroutine the script
//     makes) has a protected call at its base, which catches the error and closes the
//     thread's to-be-closed variables with the hook back on: a __close that never
//     ends fails at its first instruction once the budget is spent;
//   - xpcall's message handler is not called once the budget is spent (it would run
//     inside the hook), the error passes through as it is;
//   - coroutine.resume and coroutine.close give the coroutine's first step its price
//     and raise the budget error in the resumer as soon as the budget is spent;
//   - coroutine.resume and coroutine.close refuse the threads the runtime drives (the
//     entries' own and the main thread): a script that kept coroutine.running() of
//     one entry cannot wake it while its host operation is still pending.

#include <expected>

#include "platform/lua/state.hpp"

namespace platform::lua {

// Replaces xpcall and coroutine.create, wrap, resume and close in the globals of a
// state whose base and coroutine libraries are open, the pattern functions of its
// string library (patterns.hpp), and the table, string and utf8 functions whose work
// grows with the length of what they are given (sized.hpp).
std::expected<void, Error> open_budgeted_library(State& state);

namespace detail {
// Replaces the function on top of L's stack by one that calls it inside a protected
// call and raises its error again once the thread's to-be-closed variables are closed.
void wrap_thread_body(lua_State* L);
}  // namespace detail

}  // namespace platform::lua
