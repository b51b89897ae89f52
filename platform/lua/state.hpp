#pragma once
// One Lua 5.4 state with a memory cap and a per-entry instruction budget.
//
// The state is owned by one party and touched only on its executor (a strand): the
// Lua C API is not thread-safe. Everything that may allocate inside Lua runs through
// protect(), so a failed allocation becomes an Error value instead of a Lua panic.
//
// Registry references (Ref) may be dropped on any thread: dropping one only queues
// its integer on the state's ReleaseQueue, and the owner calls release_pending() on
// the state's executor to give them back to Lua.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <lua.hpp>

namespace platform::lua {

struct Error {
    std::string message;
    const std::string& text() const { return message; }
};

// Texts of the two limits, raised in the script that breaks them.
inline constexpr std::string_view memory_limit_exceeded = "memory limit exceeded";
inline constexpr std::string_view instruction_budget_exceeded = "instruction budget exceeded";

struct Limits {
    // Bytes the state may hold at once; 0 means no cap.
    std::size_t memory_limit_bytes = 16 * 1024 * 1024;
    // Lua VM instructions one entry into the script may run; 0 means no budget.
    // Work done inside library calls is charged to it too (see State::charge).
    std::uint64_t instruction_budget = 10'000'000;
};

// Bytes an allocation may grow the heap by for the price of one instruction. Copying
// and allocating 16 bytes costs about what one VM instruction does, so a budget of
// 10,000,000 lets an entry produce some 160 MB in all (strings built, tables grown)
// before it ends, whatever library call produces them.
inline constexpr std::size_t bytes_per_instruction = 16;
// Bytes of heap a garbage collection walks for the price of one instruction: a full
// collection (collectgarbage "collect" or "step", or the one Lua makes before it
// gives up on an allocation refused for the memory cap) is charged the heap's size
// at this rate. Walking is cheaper than producing, so more bytes go to one instruction.
inline constexpr std::size_t collected_bytes_per_instruction = 64;

// One bot's memory cap, shared by its Lua heap and by what the host holds for it
// (queued IRC lines, pending timers, bodies being read), so that a script cannot step
// around the cap by making the host allocate. The heap side is written by the state's
// allocator on its executor; reservations are taken and given back on any thread.
class MemoryAccount {
public:
    explicit MemoryAccount(std::size_t limit) : limit_(limit) {}

    // Takes bytes for the host, or nothing and false when the cap would be passed.
    bool try_reserve(std::size_t bytes);
    void release(std::size_t bytes) { host_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t limit() const { return limit_; }
    std::size_t heap_bytes() const { return heap_.load(std::memory_order_relaxed); }
    std::size_t host_bytes() const { return host_.load(std::memory_order_relaxed); }

private:
    friend class State;
    const std::size_t limit_;  // 0: no cap
    std::atomic<std::size_t> heap_{0};
    std::atomic<std::size_t> host_{0};
};

// Bytes reserved from a MemoryAccount, given back when destroyed. Move-only.
class Reservation {
public:
    Reservation() = default;
    // Empty (and false) when the account has no room for bytes.
    static Reservation take(std::shared_ptr<MemoryAccount> account, std::size_t bytes);
    Reservation(Reservation&& other) noexcept
        : account_(std::move(other.account_)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept {
        if (this != &other) {
            reset();
            account_ = std::move(other.account_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { reset(); }

    explicit operator bool() const { return account_ != nullptr; }
    std::size_t bytes() const { return bytes_; }
    void reset() {
        if (account_) account_->release(bytes_);
        account_.reset();
        bytes_ = 0;
    }

private:
    Reservation(std::shared_ptr<MemoryAccount> account, std::size_t bytes)
        : account_(std::move(account)),
          bytes_(bytes) {}
    std::shared_ptr<MemoryAccount> account_;
    std::size_t bytes_ = 0;
};

// Integers of registry references waiting to be released by their state. Shared
// between the state and every Ref it handed out; safe from any thread.
class ReleaseQueue {
public:
    void push(int ref);
    std::vector<int> take();
    // Once the state is gone nothing will drain the queue: later pushes are dropped.
    void close();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<int> refs_;
    bool closed_ = false;
};

// Owns one reference in the registry of a state (a function, for instance).
// Move-only. Destroying it, on any thread, only queues the reference for release.
class Ref {
public:
    Ref() = default;
    Ref(int id, std::shared_ptr<ReleaseQueue> queue) : id_(id), queue_(std::move(queue)) {}
    Ref(Ref&& other) noexcept : id_(other.id_), queue_(std::move(other.queue_)) { other.id_ = LUA_NOREF; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = other.id_;
            queue_ = std::move(other.queue_);
            other.id_ = LUA_NOREF;
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    int id() const { return id_; }
    bool valid() const { return id_ != LUA_NOREF && id_ != LUA_REFNIL; }
    // Pushes the referenced value (on the state's executor only).
    void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, id_); }

    void reset() {
        if (queue_ && valid()) queue_->push(id_);
        id_ = LUA_NOREF;
        queue_.reset();
    }

private:
    int id_ = LUA_NOREF;
    std::shared_ptr<ReleaseQueue> queue_;
};

class State {
public:
    static std::expected<std::unique_ptr<State>, Error> create(boost::asio::any_io_executor executor,
                                                               Limits limits = {});
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The State that owns a Lua state or one of its threads.
    static State& from(lua_State* L);

    lua_State* lua() const { return L_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    const Limits& limits() const { return limits_; }
    const std::shared_ptr<ReleaseQueue>& release_queue() const { return releases_; }

    // Runs body inside a protected call on the main thread: a Lua error raised in
    // it (out of memory included) comes back as an Error and leaves the state usable.
    // The main thread's stack is restored to what it was when body returns.
    std::expected<void, Error> protect(const std::function<void(lua_State*)>& body);

    // Pops the value on top of L's stack into a new registry reference.
    Ref ref_top(lua_State* L);

    // Gives every queued reference back to the registry.
    void release_pending();

    std::size_t memory_in_use() const { return memory_.used; }
    // The cap shared with the host's reservations for this state's owner.
    const std::shared_ptr<MemoryAccount>& memory_account() const { return account_; }

    // Keeps data that Lua values point to (method tables, say) alive as long as the state.
    void keep(std::shared_ptr<const void> data) { kept_.push_back(std::move(data)); }

    // The instruction budget of the entry that runs next; the driver saves and
    // restores it around each resume so each entry keeps its own count. A slice
    // begun with nothing left is spent already: its first instruction fails.
    void begin_slice(lua_State* thread, std::uint64_t remaining);
    std::uint64_t end_slice();

    // Charges work done outside the VM (a pattern matcher's steps, bytes produced, a
    // heap walked) to the running entry as that many instructions. False once the
    // budget is spent: the caller stops and raises raise_budget_exceeded, or, where it
    // cannot raise (the allocator), lets the thread run on to its next instruction,
    // which fails.
    bool charge(std::uint64_t instructions);
    bool budget_exhausted() const { return exhausted_; }
    // Charges a full collection of the heap as it is now; false once the budget is spent.
    bool charge_collection();
    // Raises "instruction budget exceeded" in L, from a C function (never from a hook).
    [[noreturn]] void raise_budget_exceeded(lua_State* L);

    // Makes thread the one that runs script code now (the entry's own, or a coroutine
    // the script resumed from it), which a spent budget stops at its next instruction;
    // returns the one it replaces, for putting back.
    lua_State* switch_running(lua_State* thread);
    // Pays the first step of a thread about to run script code on the current budget
    // (a coroutine resumed or closed by the script). False when nothing is left.
    bool prepay(lua_State* thread);

    // True when an allocation was refused for the cap since the last clear.
    bool memory_limit_hit() const { return memory_.limit_hit; }
    void clear_memory_limit_hit() { memory_.limit_hit = false; }

private:
    struct Memory {
        std::size_t used = 0;
        std::size_t limit = 0;
        bool limit_hit = false;
    };

    State(boost::asio::any_io_executor executor, Limits limits);
    static void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) noexcept;
    static void count_hook(lua_State* L, lua_Debug* ar);
    // Marks the budget spent; the running thread fails at its next instruction.
    void spend_all();
    void charge_bytes(std::size_t bytes);

    boost::asio::any_io_executor executor_;
    Limits limits_;
    Memory memory_;
    std::shared_ptr<MemoryAccount> account_;
    std::uint64_t budget_remaining_ = 0;
    bool exhausted_ = false;
    std::size_t uncharged_bytes_ = 0;  // below bytes_per_instruction, carried to the next allocation
    lua_State* running_ = nullptr;
    std::shared_ptr<ReleaseQueue> releases_ = std::make_shared<ReleaseQueue>();
    std::vector<std::shared_ptr<const void>> kept_;
    lua_State* L_ = nullptr;
};

// Text of the value at idx, without running metamethods (an error object, say).
std::string describe_value(lua_State* L, int idx);

}  // namespace platform::lua
