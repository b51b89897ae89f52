#pragma once
// Host objects: C++ objects handed to scripts as userdata with methods and no fields.
//
//   Class<IrcApi> cls("IrcApi");
//   cls.method("send", &send).async_method("get", &get);   // registration order kept
//   set_global(state, cls, std::make_shared<IrcApi>(...), "irc");
//
// A script calls them with method-call syntax (irc:send("#c", "hi")); the object is
// the first Lua argument and Args numbers the script's own arguments from 1.
//
// Plain method: int fn(T& self, Args& args) pushes its results and returns their count.
// Asynchronous method: Operation fn(const std::shared_ptr<T>& self, Args& args) converts
// its arguments (a conversion error is raised in the script at once) and returns the
// operation, not yet started. The operation is started at once on the state's
// executor. When it finishes without suspending, the call returns its results
// directly; otherwise the calling coroutine yields, and the driver (coroutine.hpp)
// resumes it once the operation has ended. Either way the script gets what the
// operation's Push pushes, or its error text raised as a Lua runtime error carrying
// exactly that text. An operation must not touch the Lua state; only its Push runs on it.

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/lua/state.hpp"

namespace platform::lua {

// Pushes an asynchronous method's results onto the resumed coroutine; returns their count.
// An empty Push returns no values.
using Push = std::move_only_function<int(lua_State*)>;
using AsyncResult = std::expected<Push, std::string>;
using Operation = boost::asio::awaitable<AsyncResult>;

// The script's arguments to one host-method call, numbered from 1 (the object excluded).
// Conversions raise a Lua error naming the argument and the method, such as
// "bad argument #2 to 'send' (string expected, got no value)".
class Args {
public:
    Args(lua_State* L, const std::string& method) : L_(L), method_(method) {}

    int count() const { return lua_gettop(L_) - 1; }

    // A string, or a number in Lua's own text form. The view lives as long as the call.
    std::string_view text(int n) const;
    std::string string(int n) const { return std::string(text(n)); }
    // A number, or a string Lua reads as one.
    double number(int n) const;
    // A function, stored in the registry.
    Ref function(int n) const;

    lua_State* lua() const { return L_; }
    State& state() const { return State::from(L_); }
    const boost::asio::any_io_executor& executor() const { return state().executor(); }

    [[noreturn]] void type_error(int n, const char* expected) const;

private:
    lua_State* L_;
    const std::string& method_;
};

// Raises a Lua runtime error whose message is exactly text.
[[noreturn]] void raise(lua_State* L, std::string_view text);

namespace detail {

// Shared by the driver of one entry and the coroutine (the runner) that awaits the
// entry's asynchronous operations one after the other. The runner is started at the
// entry's first asynchronous call and parks between operations, so handing it the
// next one resumes it in place: an operation that finishes at once costs no task
// start and no trip through the executor's queue.
struct EntrySlot : std::enable_shared_from_this<EntrySlot> {
    bool pending = false;               // an operation is in flight
    std::optional<Operation> next;      // handed to the runner
    std::optional<AsyncResult> result;  // the outcome, until the script takes it
    bool stopping = false;              // the entry has ended: the runner ends too
    // The runner exists (from its spawn until it ends). While it is handing an outcome
    // over, the script may already call the next method: the runner then takes `next`
    // when it loops, and a second runner must not be spawned over the same cancel slot.
    bool runner_alive = false;
    std::move_only_function<void()> runner;   // resumes the parked runner
    std::move_only_function<void()> waiter;   // resumes the driver once the outcome is in
    boost::asio::cancellation_signal cancel;  // the driver's cancellation, passed on to the runner
};

inline EntrySlot*& entry_slot(lua_State* L) { return *static_cast<EntrySlot**>(lua_getextraspace(L)); }

// Starts op on the state's executor; when it finishes without suspending, slot.result
// is set on return.
void start_operation(lua_State* L, EntrySlot& slot, Operation op);
// Ends the entry's runner, if any.
void stop_runner(EntrySlot& slot);
// Pushes the outcome's values, or raises its error.
int finish_operation(lua_State* L, EntrySlot& slot);

[[noreturn]] void bad_self(lua_State* L, const std::string& method);
[[noreturn]] void closed_object(lua_State* L, const std::string& method);
[[noreturn]] void not_suspendable(lua_State* L, const std::string& method);
int async_continue(lua_State* L, int status, lua_KContext ctx);

// Runs body; a C++ exception leaving it becomes a Lua error (it must never cross Lua frames).
template <class F>
int guarded(lua_State* L, F&& body) {
    std::string failure;
    try {
        return body();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    raise(L, failure);
}

}  // namespace detail

template <class T>
class Class {
public:
    using Plain = int (*)(T& self, Args& args);
    using Async = Operation (*)(const std::shared_ptr<T>& self, Args& args);

    explicit Class(std::string name) : name_(std::move(name)) {}

    Class& method(std::string name, Plain fn) {
        methods_.push_back(Method{std::move(name), fn, nullptr});
        return *this;
    }
    Class& async_method(std::string name, Async fn) {
        methods_.push_back(Method{std::move(name), nullptr, fn});
        return *this;
    }

    const std::string& name() const { return name_; }

    // Pushes a new object of this class holding obj. Raises on a Lua error (memory).
    void push(lua_State* L, std::shared_ptr<T> obj) const {
        push_metatable(L);
        void* memory = lua_newuserdatauv(L, sizeof(std::shared_ptr<T>), 0);
        new (memory) std::shared_ptr<T>(std::move(obj));
        lua_pushvalue(L, -2);
        lua_setmetatable(L, -2);
        lua_remove(L, -2);
    }

    struct Method {
        std::string name;
        Plain plain;
        Async async;
    };

private:
    static std::shared_ptr<T>& box(lua_State* L, const std::string& method) {
        if (lua_getmetatable(L, 1)) {
            const bool ours = lua_rawequal(L, -1, lua_upvalueindex(1));
            lua_pop(L, 1);
            if (ours) {
                auto& held = *static_cast<std::shared_ptr<T>*>(lua_touserdata(L, 1));
                if (!held) detail::closed_object(L, method);
                return held;
            }
        }
        detail::bad_self(L, method);
    }

    static const Method& method_of(lua_State* L) {
        return *static_cast<const Method*>(lua_touserdata(L, lua_upvalueindex(2)));
    }

    static int call_plain(lua_State* L) {
        const Method& m = method_of(L);
        T& self = *box(L, m.name);
        Args args(L, m.name);
        return detail::guarded(L, [&] { return m.plain(self, args); });
    }

    static int call_async(lua_State* L) {
        const Method& m = method_of(L);
        auto& self = box(L, m.name);
        detail::EntrySlot* slot = detail::entry_slot(L);
        if (!slot || !lua_isyieldable(L)) detail::not_suspendable(L, m.name);
        Args args(L, m.name);
        std::optional<Operation> operation;
        detail::guarded(L, [&] {
            operation.emplace(m.async(self, args));
            detail::start_operation(L, *slot, std::move(*operation));
            return 0;
        });
        // Ready at once: no yield (a yield costs a C++ throw in this build of Lua).
        if (slot->result) return detail::finish_operation(L, *slot);
        return lua_yieldk(L, 0, reinterpret_cast<lua_KContext>(slot), &detail::async_continue);
    }

    static int collect(lua_State* L) {
        auto* held = static_cast<std::shared_ptr<T>*>(lua_touserdata(L, 1));
        // Left empty, not destroyed: a finalizer elsewhere may still reach the object.
        held->reset();
        return 0;
    }

    void push_metatable(lua_State* L) const {
        if (!luaL_newmetatable(L, name_.c_str())) return;
        auto methods = std::make_shared<const std::vector<Method>>(methods_);
        State::from(L).keep(methods);
        lua_pushcfunction(L, &collect);
        lua_setfield(L, -2, "__gc");
        // Scripts may not reach the metatable (and so cannot swap __gc or the methods).
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
        lua_createtable(L, 0, static_cast<int>(methods->size()));
        for (const Method& m : *methods) {
            lua_pushvalue(L, -2);
            lua_pushlightuserdata(L, const_cast<Method*>(&m));
            lua_pushcclosure(L, m.plain ? &call_plain : &call_async, 2);
            lua_setfield(L, -2, m.name.c_str());
        }
        lua_setfield(L, -2, "__index");
    }

    std::string name_;
    std::vector<Method> methods_;
};

// Installs obj as the global `global` of the state's script environment.
template <class T>
std::expected<void, Error> set_global(State& state, const Class<T>& cls, std::shared_ptr<T> obj,
                                      const std::string& global) {
    return state.protect([&](lua_State* L) {
        cls.push(L, std::move(obj));
        lua_setglobal(L, global.c_str());
    });
}

}  // namespace platform::lua
