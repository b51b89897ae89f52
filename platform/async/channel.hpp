#pragma once
// Bounded multi-producer, single-consumer channel for coroutines.
//
// - Sender is copyable; every copy counts as one sender.
// - send() waits for room without a time limit; once the receiver is gone (or has
//   closed the channel) it fails at once and hands the value back.
// - The receiver sees the end (nullopt) once every sender is gone and the buffer
//   is drained.
// Safe across threads; a waiting coroutine is resumed on its own executor.
// A cancelled wait ends the waiting coroutine with asio's operation_aborted.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/async/waiter.hpp"

namespace platform::async {

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
    std::mutex mutex;
    Fifo<T> buffer;
    std::size_t capacity;
    std::size_t senders = 1;
    bool open = true;  // false once the receiver is gone or closed the channel
    WaitQueue send_waiters;
    Waiter* recv_waiter = nullptr;

    void wake_receiver() {
        if (recv_waiter) {
            recv_waiter->notify();
            recv_waiter = nullptr;
        }
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    boost::asio::awaitable<std::expected<void, T>> send(T value) {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::unique_lock lock(state_->mutex);
            if (!state_->open) co_return std::unexpected(std::move(value));
            if (state_->buffer.size() < state_->capacity) {
                state_->buffer.push_back(std::move(value));
                state_->wake_receiver();
                co_return std::expected<void, T>{};
            }
            detail::Waiter waiter(ex);
            state_->send_waiters.push(&waiter);
            lock.unlock();
            QueuedSender guard{state_.get(), &waiter};
            co_await waiter.wait();
            guard.completed = true;
        }
    }

    // Fails, handing the value back, when the channel is full or closed.
    std::expected<void, T> try_send(T value) {
        std::lock_guard lock(state_->mutex);
        if (!state_->open || state_->buffer.size() >= state_->capacity) return std::unexpected(std::move(value));
        state_->buffer.push_back(std::move(value));
        state_->wake_receiver();
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->open;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // Leaves the wait queue however the wait ends. A sender that was woken for
    // room but is torn down before using it passes the wake-up on.
    struct QueuedSender {
        detail::ChannelState<T>* state;
        detail::Waiter* waiter;
        bool completed = false;
        ~QueuedSender() {
            std::lock_guard lock(state->mutex);
            if (!state->send_waiters.remove(waiter) && !completed) state->send_waiters.notify_one();
        }
    };

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_receiver();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            shut();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { shut(); }

    // The next value; nullopt once every sender is gone and nothing is buffered.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::unique_lock lock(state_->mutex);
            if (!state_->buffer.empty()) {
                std::optional<T> value(std::move(state_->buffer.front()));
                state_->buffer.pop_front();
                state_->send_waiters.notify_one();
                co_return value;
            }
            if (state_->senders == 0) co_return std::nullopt;
            detail::Waiter waiter(ex);
            state_->recv_waiter = &waiter;
            lock.unlock();
            WaitingReceiver guard{state_.get(), &waiter};
            co_await waiter.wait();
        }
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->buffer.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        state_->send_waiters.notify_one();
        return value;
    }

    // Refuses further sends; what is buffered can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
        state_->send_waiters.notify_all();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    struct WaitingReceiver {
        detail::ChannelState<T>* state;
        detail::Waiter* waiter;
        ~WaitingReceiver() {
            std::lock_guard lock(state->mutex);
            if (state->recv_waiter == waiter) state->recv_waiter = nullptr;
        }
    };

    void shut() {
        if (!state_) return;
        detail::Fifo<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->open = false;
            dropped.swap(state_->buffer);
            state_->send_waiters.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async
