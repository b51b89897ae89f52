/*
 * Puts versions of xpcall and of four coroutine functions into a state's globals that keep to its
 * instruction budget, then lets open_patterns and open_sized_functions replace further functions.
 * new_coroutine wraps each function in body, so an error leaves the thread only after the
 * protected call at its base. resume serves both coroutine.resume and the functions coroutine.wrap
 * returns. co_close keeps the same order as resume: prepay, switch the running thread, run, switch
 * back, check the budget, and only then look at the outcome.
 */
#include "platform/lua/library.hpp"

#include "platform/lua/host.hpp"
#include "platform/lua/patterns.hpp"
#include "platform/lua/sized.hpp"

namespace platform::lua {

namespace {

// --- the base of every script thread ---

int body_continue(lua_State* L, int status, lua_KContext) {
    // After a return or a yield the called function and its arguments are gone, so what the stack
    // holds is exactly the results.
    if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(L);
    // The protected call has closed the to-be-closed variables, with hooks on again.
    // A memory error keeps its meaning for whoever resumed this thread.
    if (status == LUA_ERRMEM) {
        // lua_error raises the value on top as a plain runtime error, so the status is lost and
        // this text alone tells a memory failure apart.
        lua_pushlstring(L, memory_limit_exceeded.data(), memory_limit_exceeded.size());
    }
    return lua_error(L);
}

int body(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    // The wrapped function now lies under its arguments: with three of them gettop is 4 and 3 are
    // passed. After a yield Lua comes back through body_continue; without one the next line calls
    // it directly, so both ways end alike.
    const int status = lua_pcallk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, 0, &body_continue);
    return body_continue(L, status, 0);
}

// --- xpcall ---

int guarded_handler(lua_State* L) {
    // Called inside the count hook when the budget ran out: nothing of the script runs.
    if (State::from(L).budget_exhausted()) return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// below_results counts the stack slots under the values to return: 1, for the message handler.
// When f returns a and b the stack is [handler, true, a, b], and 4 - 1 = 3 values are returned.
int xpcall_continue(lua_State* L, int status, lua_KContext below_results) {
    if (status != LUA_OK && status != LUA_YIELD) {
        lua_pushboolean(L, 0);
        lua_pushvalue(L, -2);
        return 2;
    }
    return lua_gettop(L) - static_cast<int>(below_results);
}

int budgeted_xpcall(lua_State* L) {
    const int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // [f, h, args...] becomes [handler, true, f, args...]: true is the first result.
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, &guarded_handler, 1);
    lua_insert(L, 1);
    lua_pushboolean(L, 1);
    lua_replace(L, 3);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_replace(L, 2);
    lua_replace(L, 3);
    const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 1, 1, &xpcall_continue);
    return xpcall_continue(L, status, 1);
}

// --- coroutines ---

lua_State* coroutine_arg(lua_State* L) {
    lua_State* co = lua_tothread(L, 1);
    luaL_argexpected(L, co != nullptr, 1, "thread");
    return co;
}

void refuse_runtime_thread(lua_State* L, lua_State* co, const char* what) {
    if (co == State::from(L).lua() || detail::entry_slot(co) != nullptr)
        luaL_error(L, "cannot %s a coroutine that the script runtime drives", what);
}

const char* status_name(lua_State* L, lua_State* co) {
    if (L == co) return "running";
    switch (lua_status(co)) {
    case LUA_YIELD:
        return "suspended";
    // LUA_OK covers three cases: a thread with an active call is waiting for another, one with an
    // empty stack has finished, and one still holding its function has not started.
    case LUA_OK: {
        lua_Debug ar;
        if (lua_getstack(co, 0, &ar)) return "normal";  // it resumed another one
        return lua_gettop(co) == 0 ? "dead" : "suspended";
    }
    default:
        return "dead";
    }
}

// Resumes co with the top nargs values of L. Leaves the results on L and returns
// their count, or leaves the error and returns -1.
int resume(lua_State* L, lua_State* co, int nargs) {
    auto& state = State::from(L);
    if (!lua_checkstack(co, nargs)) {
        lua_pushliteral(L, "too many arguments to resume");
        return -1;
    }
    if (lua_status(co) == LUA_OK && lua_gettop(co) == 0) {
        lua_pushliteral(L, "cannot resume dead coroutine");
        return -1;
    }
    if (!state.prepay(co)) state.raise_budget_exceeded(L);
    lua_xmove(L, co, nargs);
    lua_State* resumer = state.switch_running(co);
    int results = 0;
    // An error inside co comes back as a status and is not raised here, so the next line restores
    // the running thread in either case.
    const int status = lua_resume(co, L, nargs, &results);
    state.switch_running(resumer);
    // Checked before the status, so a coroutine that returned normally after the budget ran out
    // still ends its resumer with the budget error.
    if (state.budget_exhausted()) state.raise_budget_exceeded(L);
    if (status == LUA_OK || status == LUA_YIELD) {
        if (!lua_checkstack(L, results + 1)) {
            lua_pop(co, results);
            lua_pushliteral(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, results);
        return results;
    }
    lua_xmove(co, L, 1);
    return -1;
}

lua_State* new_coroutine(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    lua_pushvalue(L, 1);
    detail::wrap_thread_body(L);
    lua_xmove(L, co, 1);
    return co;
}

int co_create(lua_State* L) {
    new_coroutine(L);
    return 1;
}

int co_resume(lua_State* L) {
    lua_State* co = coroutine_arg(L);
    refuse_runtime_thread(L, co, "resume");
    const int results = resume(L, co, lua_gettop(L) - 1);
    if (results < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    // With two results the stack ends in a, b, true; inserting at -3 gives true, a, b.
    lua_insert(L, -(results + 1));
    return results + 1;
}

int wrapped_call(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    const int results = resume(L, co, lua_gettop(L));
    if (results >= 0) return results;
    if (lua_type(L, -1) == LUA_TSTRING) {  // where the wrapped function was called
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

int co_wrap(lua_State* L) {
    new_coroutine(L);
    lua_pushcclosure(L, &wrapped_call, 1);
    return 1;
}

int co_close(lua_State* L) {
    lua_State* co = coroutine_arg(L);
    refuse_runtime_thread(L, co, "close");
    const std::string_view status = status_name(L, co);
    if (status != "dead" && status != "suspended") return luaL_error(L, "cannot close a %s coroutine", status.data());
    auto& state = State::from(L);
    if (!state.prepay(co)) state.raise_budget_exceeded(L);
    lua_State* closer = state.switch_running(co);
    // Runs the pending __close handlers of co. If that fails, the error is left on top of co and
    // is moved to L below.
    const int closed = lua_resetthread(co);
    state.switch_running(closer);
    if (state.budget_exhausted()) state.raise_budget_exceeded(L);
    if (closed == LUA_OK) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, 0);
    lua_xmove(co, L, 1);
    return 2;
}

void set_field(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
}

}  // namespace

void detail::wrap_thread_body(lua_State* L) { lua_pushcclosure(L, &body, 1); }

std::expected<void, Error> open_budgeted_library(State& state) {
    return state.protect([](lua_State* L) {
        lua_pushcfunction(L, &budgeted_xpcall);
        lua_setglobal(L, "xpcall");
        lua_getglobal(L, LUA_COLIBNAME);
        // Without the coroutine library this global is no table, and its four functions are left
        // out without an error.
        if (lua_istable(L, -1)) {
            set_field(L, "create", &co_create);
            set_field(L, "wrap", &co_wrap);
            set_field(L, "resume", &co_resume);
            set_field(L, "close", &co_close);
        }
        lua_pop(L, 1);
        lua_getglobal(L, LUA_STRLIBNAME);
        if (lua_istable(L, -1)) open_patterns(L, lua_gettop(L));
        lua_pop(L, 1);
        open_sized_functions(L);
    });
}

}  // namespace platform::lua
