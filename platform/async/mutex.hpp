/*
 * Both locks keep their state in plain fields under a std::mutex that is held briefly and let go
 * before a coroutine suspends. A coroutine that cannot enter puts a Waiter, living in its own
 * frame, on a queue, suspends, and on waking loops back to test the state again, because a wake-up
 * hands over nothing. Unlocking changes the state and wakes the next candidates. Small helpers
 * take the waiter off its queue in their destructors, so a coroutine that is torn down early
 * leaves no dangling pointer behind.
 */
#pragma once
// Asynchronous mutex and reader-writer lock that guard a value.
//
//   Mutex<Limiter> m;               RwLock<std::map<K, V>> l;
//   auto g = co_await m.lock();     auto r = co_await l.read();   // const access
//   g->check();                     auto w = co_await l.write();  // mutable access
//
// Waiting suspends the coroutine, never the thread. The lock is released when the
// guard goes. The reader-writer lock prefers writers: once a writer waits, new
// readers wait behind it, so a stream of readers cannot starve it.

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "platform/async/waiter.hpp"

namespace platform::async {

template <class T = std::monostate>
class Mutex {
public:
    class Guard {
    public:
        // Moving leaves the source with a null owner_, so just one of the two guards unlocks. The
        // guard points at the lock, which must therefore outlive it.
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_) owner_->unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* owner) : owner_(owner) {}
        Mutex* owner_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::unique_lock lk(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
            // The waiter is queued under the same hold of mutex_ that found the lock taken. An
            // unlock in between would find the queue empty, and this coroutine would sleep on
            // beside a free lock.
            detail::Waiter waiter(ex);
            waiters_.push(&waiter);
            // mutex_ must be free before the suspension: unlock() needs it to wake this waiter,
            // and the coroutine may resume on another thread, which may not release a std::mutex
            // it did not lock.
            lk.unlock();
            // Declared after waiter, so it is destroyed first and unlinks the pointer while the
            // Waiter still exists.
            Queued guard{this, &waiter};
            co_await waiter.wait();
            guard.completed = true;
        }
    }

    std::optional<Guard> try_lock() {
        std::lock_guard lk(mutex_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

private:
    struct Queued {
        Mutex* owner;
        detail::Waiter* waiter;
        bool completed = false;
        ~Queued() {
            std::lock_guard lk(owner->mutex_);
            // Woken for the lock but torn down before taking it: wake the next one.
            if (!owner->waiters_.remove(waiter) && !completed && !owner->locked_) owner->waiters_.notify_one();
        }
    };

    // The lock is freed, not assigned to the woken waiter. A lock() that arrives before that
    // waiter runs may win, and the waiter then queues again at the back.
    void unlock() {
        std::lock_guard lk(mutex_);
        locked_ = false;
        waiters_.notify_one();
    }

    std::mutex mutex_;
    bool locked_ = false;
    detail::WaitQueue waiters_;
    T value_{};
};

template <class T = std::monostate>
class RwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (owner_) owner_->unlock_read();
        }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class RwLock;
        explicit ReadGuard(RwLock* owner) : owner_(owner) {}
        RwLock* owner_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (owner_) owner_->unlock_write();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class RwLock;
        explicit WriteGuard(RwLock* owner) : owner_(owner) {}
        RwLock* owner_;
    };

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read() {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::unique_lock lk(mutex_);
            // Looks at pending writers as well as an active one: with two readers inside and one
            // writer waiting, pending_writers_ is 1 and a third reader queues.
            if (!writer_ && pending_writers_ == 0) {
                ++readers_;
                co_return ReadGuard(this);
            }
            detail::Waiter waiter(ex);
            read_waiters_.push(&waiter);
            lk.unlock();
            QueuedReader guard{this, &waiter};
            co_await waiter.wait();
        }
    }

    boost::asio::awaitable<WriteGuard> write() {
        auto ex = co_await boost::asio::this_coro::executor;
        // Lives across all rounds of the loop, so a writer that was woken but found the lock taken
        // still holds new readers off.
        PendingWriter pending{this};
        for (;;) {
            std::unique_lock lk(mutex_);
            if (!writer_ && readers_ == 0) {
                writer_ = true;
                pending.acquired();
                co_return WriteGuard(this);
            }
            detail::Waiter waiter(ex);
            write_waiters_.push(&waiter);
            lk.unlock();
            QueuedWriter guard{this, &waiter};
            co_await waiter.wait();
            guard.completed = true;
        }
    }

private:
    // Counts a writer as pending from its first attempt until it holds the lock or
    // gives up; readers arriving meanwhile wait.
    struct PendingWriter {
        explicit PendingWriter(RwLock* owner) : owner(owner) {
            std::lock_guard lk(owner->mutex_);
            ++owner->pending_writers_;
        }
        void acquired() {  // called with the lock held
            --owner->pending_writers_;
            active = false;
        }
        ~PendingWriter() {
            if (!active) return;
            std::lock_guard lk(owner->mutex_);
            // Readers that queued only because of this writer would have nobody left to wake them.
            // If another writer is active, its unlock_write() does it instead.
            if (--owner->pending_writers_ == 0 && !owner->writer_) owner->read_waiters_.notify_all();
        }
        RwLock* owner;
        bool active = true;
    };
    struct QueuedReader {
        RwLock* owner;
        detail::Waiter* waiter;
        // Passes no wake-up on, unlike the writer's helper, because readers are woken all at once.
        ~QueuedReader() {
            std::lock_guard lk(owner->mutex_);
            owner->read_waiters_.remove(waiter);
        }
    };
    struct QueuedWriter {
        RwLock* owner;
        detail::Waiter* waiter;
        bool completed = false;
        ~QueuedWriter() {
            std::lock_guard lk(owner->mutex_);
            // A false from remove() means this writer was already popped and woken. If it ends
            // without using that, the wake-up has to go to someone else.
            if (!owner->write_waiters_.remove(waiter) && !completed) owner->wake_next();
        }
    };

    // Writers go first, one at a time, and only once the last reader is out: when readers_ drops
    // from 2 to 1 a waiting writer sleeps on, at 0 it is woken. Readers woken while a writer is
    // still pending see its count and queue again.
    void wake_next() {  // with mutex_ held
        if (writer_) return;
        if (!write_waiters_.empty()) {
            if (readers_ == 0) write_waiters_.notify_one();
        } else {
            read_waiters_.notify_all();
        }
    }
    void unlock_read() {
        std::lock_guard lk(mutex_);
        --readers_;
        wake_next();
    }
    void unlock_write() {
        std::lock_guard lk(mutex_);
        writer_ = false;
        wake_next();
    }

    std::mutex mutex_;
    bool writer_ = false;
    std::size_t readers_ = 0;
    std::size_t pending_writers_ = 0;
    detail::WaitQueue read_waiters_;
    detail::WaitQueue write_waiters_;
    T value_{};
};

}  // namespace platform::async
