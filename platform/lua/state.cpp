#include "platform/lua/state.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace platform::lua {

namespace {

// The budget is paid in advance, in steps: a thread that starts (or resumes) a slice
// is given first_step instructions, taken from the budget, and each time its count
// hook fires it is given the next step, twice the last, up to max_step. A thread
// that stops in mid-step leaves the rest of its step unused; paying in advance means
// that is the script's loss, never free instructions (a script cannot run many short
// coroutines that each end before their hook would have fired).
constexpr std::uint64_t first_step = 32;
constexpr std::uint64_t max_step = 1000;

struct ProtectedBody {
    const std::function<void(lua_State*)>* body;
    std::string cpp_error;
};

int run_protected(lua_State* L) {
    auto* call = static_cast<ProtectedBody*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    bool failed = false;
    try {
        (*call->body)(L);
    } catch (const std::exception& e) {
        // A C++ exception must not cross Lua's frames as anything but a Lua error.
        call->cpp_error = e.what();
        failed = true;
    }
    if (failed) {
        lua_pushstring(L, call->cpp_error.c_str());
        return lua_error(L);
    }
    return 0;
}

}  // namespace

void ReleaseQueue::push(int ref) {
    std::lock_guard lock(mutex_);
    if (!closed_) refs_.push_back(ref);
}

std::vector<int> ReleaseQueue::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(refs_, {});
}

void ReleaseQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    refs_.clear();
}

std::size_t ReleaseQueue::size() const {
    std::lock_guard lock(mutex_);
    return refs_.size();
}

bool MemoryAccount::try_reserve(std::size_t bytes) {
    if (limit_ == 0) {
        host_.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    auto held = host_.load(std::memory_order_relaxed);
    do {
        const auto heap = heap_.load(std::memory_order_relaxed);
        if (heap > limit_ || bytes > limit_ - heap || held > limit_ - heap - bytes) return false;
    } while (!host_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

Reservation Reservation::take(std::shared_ptr<MemoryAccount> account, std::size_t bytes) {
    if (!account || !account->try_reserve(bytes)) return {};
    return Reservation(std::move(account), bytes);
}

State::State(boost::asio::any_io_executor executor, Limits limits)
    : executor_(std::move(executor)),
      limits_(limits),
      account_(std::make_shared<MemoryAccount>(limits.memory_limit_bytes)) {
    memory_.limit = limits.memory_limit_bytes;
}

std::expected<std::unique_ptr<State>, Error> State::create(boost::asio::any_io_executor executor, Limits limits) {
    std::unique_ptr<State> state(new State(std::move(executor), limits));
    state->L_ = lua_newstate(&State::allocate, state.get());
    if (!state->L_) return std::unexpected(Error{std::string(memory_limit_exceeded)});
    // The main thread is never an entry: host methods that must suspend refuse to run on it.
    *static_cast<void**>(lua_getextraspace(state->L_)) = nullptr;
    // No panic can happen (everything runs protected), but never let one print and abort silently.
    lua_atpanic(state->L_, [](lua_State*) -> int { std::abort(); });
    // Warnings (errors in finalizers, say) are dropped: scripts cannot reach stderr.
    lua_setwarnf(
        state->L_, [](void*, const char*, int) {}, nullptr);
    if (limits.instruction_budget > 0)
        lua_sethook(state->L_, &State::count_hook, LUA_MASKCOUNT, static_cast<int>(max_step));
    return state;
}

State::~State() {
    releases_->close();
    // Closing runs the pending finalizers; they share one budget.
    budget_remaining_ = limits_.instruction_budget;
    exhausted_ = false;
    running_ = L_;
    if (L_) lua_close(L_);
}

State& State::from(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return *static_cast<State*>(ud);
}

void* State::allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept {
    auto* state = static_cast<State*>(ud);
    auto& memory = state->memory_;
    auto& account = *state->account_;
    const std::size_t old_size = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        memory.used -= old_size;
        account.heap_.store(memory.used, std::memory_order_relaxed);
        return nullptr;
    }
    if (memory.limit != 0 && nsize > old_size &&
        memory.used - old_size + nsize + account.host_.load(std::memory_order_relaxed) > memory.limit) {
        memory.limit_hit = true;
        // Lua answers a refused allocation with a full collection before it gives up:
        // that walks the whole heap, and a script must not get it for free.
        state->charge_collection();
        return nullptr;
    }
    // Bytes a call produces cost instructions by size, whichever library call makes
    // them. An allocation cannot raise a Lua error: once the budget is spent, the
    // running thread fails at its next instruction instead.
    if (nsize > old_size) state->charge_bytes(nsize - old_size);
    void* grown = std::realloc(ptr, nsize);
    if (!grown) {
        // Lua counts on shrinking never failing; the old block still serves.
        if (ptr && nsize <= old_size) return ptr;
        return nullptr;
    }
    memory.used = memory.used - old_size + nsize;
    account.heap_.store(memory.used, std::memory_order_relaxed);
    return grown;
}

void State::count_hook(lua_State* L, lua_Debug*) {
    auto& state = from(L);
    if (!state.exhausted_) {
        // The step that just ran out was paid for when it was given: pay the next.
        const auto last = static_cast<std::uint64_t>(lua_gethookcount(L));
        const auto next = std::min({last * 2, max_step, state.budget_remaining_});
        if (next > 0) {
            state.budget_remaining_ -= next;
            if (next != last) lua_sethook(L, &State::count_hook, LUA_MASKCOUNT, static_cast<int>(next));
            return;
        }
        state.spend_all();
    }
    // From now on every instruction fails, so a script that catches the error with
    // pcall cannot run on: each protected level it returns to fails at once. The error
    // is raised here, inside the hook, where Lua's hooks are off until a protected
    // call catches it; which is why every thread the script runs has such a call at
    // its base and why message handlers do not run once the budget is spent (see
    // open_budgeted_library).
    lua_sethook(L, &State::count_hook, LUA_MASKCOUNT, 1);
    lua_pushlstring(L, instruction_budget_exceeded.data(), instruction_budget_exceeded.size());
    lua_error(L);
}

void State::spend_all() {
    budget_remaining_ = 0;
    exhausted_ = true;
    if (running_) lua_sethook(running_, &State::count_hook, LUA_MASKCOUNT, 1);
}

bool State::charge(std::uint64_t instructions) {
    if (limits_.instruction_budget == 0) return true;
    if (exhausted_) return false;
    if (instructions < budget_remaining_) {
        budget_remaining_ -= instructions;
        return true;
    }
    spend_all();
    return false;
}

void State::charge_bytes(std::size_t bytes) {
    if (limits_.instruction_budget == 0 || exhausted_) return;
    uncharged_bytes_ += bytes;
    if (uncharged_bytes_ < bytes_per_instruction) return;
    const std::uint64_t instructions = uncharged_bytes_ / bytes_per_instruction;
    uncharged_bytes_ %= bytes_per_instruction;
    charge(instructions);
}

bool State::charge_collection() { return charge(memory_.used / collected_bytes_per_instruction); }

void State::raise_budget_exceeded(lua_State* L) {
    if (limits_.instruction_budget > 0) {
        if (!exhausted_) spend_all();
        lua_sethook(L, &State::count_hook, LUA_MASKCOUNT, 1);
    }
    lua_pushlstring(L, instruction_budget_exceeded.data(), instruction_budget_exceeded.size());
    lua_error(L);
    std::abort();  // lua_error never returns
}

lua_State* State::switch_running(lua_State* thread) { return std::exchange(running_, thread); }

void State::begin_slice(lua_State* thread, std::uint64_t remaining) {
    budget_remaining_ = remaining;
    exhausted_ = false;
    running_ = thread;
    if (limits_.instruction_budget == 0) return;
    if (remaining == 0) {
        spend_all();
        return;
    }
    const auto step = std::min(first_step, remaining);
    budget_remaining_ -= step;
    lua_sethook(thread, &State::count_hook, LUA_MASKCOUNT, static_cast<int>(step));
}

std::uint64_t State::end_slice() {
    running_ = nullptr;
    return budget_remaining_;
}

bool State::prepay(lua_State* thread) {
    if (limits_.instruction_budget == 0) return true;
    if (exhausted_ || budget_remaining_ == 0) {
        if (!exhausted_) spend_all();
        return false;
    }
    const auto step = std::min(first_step, budget_remaining_);
    budget_remaining_ -= step;
    lua_sethook(thread, &State::count_hook, LUA_MASKCOUNT, static_cast<int>(step));
    return true;
}

std::expected<void, Error> State::protect(const std::function<void(lua_State*)>& body) {
    const int top = lua_gettop(L_);
    if (!lua_checkstack(L_, 2)) return std::unexpected(Error{std::string(memory_limit_exceeded)});
    ProtectedBody call{&body, {}};
    lua_pushcfunction(L_, &run_protected);
    lua_pushlightuserdata(L_, &call);
    // No script code runs here but finalizers (__gc) that an allocation may trigger;
    // they get a budget of their own, so none can hold the executor for ever.
    const auto saved = budget_remaining_;
    const bool saved_exhausted = exhausted_;
    const auto saved_running = std::exchange(running_, L_);
    budget_remaining_ = limits_.instruction_budget;
    exhausted_ = false;
    const int status = lua_pcall(L_, 1, 0, 0);
    budget_remaining_ = saved;
    exhausted_ = saved_exhausted;
    running_ = saved_running;
    if (status != LUA_OK) {
        Error error{status == LUA_ERRMEM ? std::string(memory_limit_exceeded) : describe_value(L_, -1)};
        lua_settop(L_, top);
        return std::unexpected(std::move(error));
    }
    lua_settop(L_, top);
    return {};
}

Ref State::ref_top(lua_State* L) { return Ref(luaL_ref(L, LUA_REGISTRYINDEX), releases_); }

void State::release_pending() {
    auto refs = releases_->take();
    if (refs.empty()) return;
    auto released = protect([&](lua_State* L) {
        while (!refs.empty()) {
            luaL_unref(L, LUA_REGISTRYINDEX, refs.back());
            refs.pop_back();
        }
    });
    // Out of memory while releasing: keep what is left for the next round.
    if (!released) {
        for (int r : refs) releases_->push(r);
    }
}

std::string describe_value(lua_State* L, int idx) {
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        return std::string(s, len);
    }
    case LUA_TNUMBER: {
        // Formatted here: turning it into a Lua string could allocate outside a protected call.
        char buffer[64];
        if (lua_isinteger(L, idx))
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(lua_tointeger(L, idx)));
        else
            std::snprintf(buffer, sizeof buffer, "%.14g", static_cast<double>(lua_tonumber(L, idx)));
        return buffer;
    }
    case LUA_TNIL:
        return "nil";
    case LUA_TBOOLEAN:
        return lua_toboolean(L, idx) ? "true" : "false";
    default:
        return std::string("(error object is a ") + luaL_typename(L, idx) + " value)";
    }
}

}  // namespace platform::lua
