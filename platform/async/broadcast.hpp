#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed.
//
// - send() never waits. It reports how many receivers will see the value, or hands
//   the value back when there are none.
// - The buffer holds the last `capacity` values. A receiver that falls more than
//   that behind is told how many values it missed (Lagged) and goes on from the
//   oldest value still held.
// - A receiver sees Closed once every sender is gone and it has read everything.
// Values are copied to each receiver, so T must be copyable.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "platform/async/waiter.hpp"

namespace platform::async {

struct Lagged {
    std::uint64_t missed;
    bool operator==(const Lagged&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
    std::mutex mutex;
    Fifo<T> ring;
    std::uint64_t head_seq = 0;  // sequence number of ring.front()
    std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitQueue waiters;

    std::uint64_t tail_seq() const { return head_seq + ring.size(); }
};

}  // namespace detail

template <class T>
class BroadcastSender;

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    boost::asio::awaitable<BroadcastRecv<T>> recv() {
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::unique_lock lock(state_->mutex);
            if (next_ < state_->head_seq) {
                Lagged lagged{state_->head_seq - next_};
                next_ = state_->head_seq;
                co_return BroadcastRecv<T>(lagged);
            }
            if (next_ < state_->tail_seq()) {
                BroadcastRecv<T> value(std::in_place_index<0>, state_->ring[next_ - state_->head_seq]);
                ++next_;
                co_return value;
            }
            if (state_->senders == 0) co_return BroadcastRecv<T>(Closed{});
            detail::Waiter waiter(ex);
            state_->waiters.push(&waiter);
            lock.unlock();
            Queued guard{state_.get(), &waiter};
            co_await waiter.wait();
        }
    }

private:
    friend class BroadcastSender<T>;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)),
          next_(next) {}

    struct Queued {
        detail::BroadcastState<T>* state;
        detail::Waiter* waiter;
        ~Queued() {
            std::lock_guard lock(state->mutex);
            state->waiters.remove(waiter);
        }
    };

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
};

template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->waiters.notify_all();
    }

    std::expected<std::size_t, T> send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return std::unexpected(std::move(value));
        state_->ring.push_back(std::move(value));
        if (state_->ring.size() > state_->capacity) {
            state_->ring.pop_front();
            ++state_->head_seq;
        }
        state_->waiters.notify_all();
        return state_->receivers;
    }

    // A new receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->tail_seq());
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);

    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastSender<T> sender(state);
    BroadcastReceiver<T> receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace platform::async
