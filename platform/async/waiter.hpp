#pragma once
// One suspended coroutine waiting for a state change of a channel or lock.
//
// The wake-up travels through a one-slot asio channel bound to the waiter's own
// executor: it is safe to signal from any thread, it resumes the waiter where it
// runs, it honours asio per-operation cancellation, and an io_context that shuts
// down while the wait is pending destroys the suspended frame instead of leaking it.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::async::detail {

namespace asio = boost::asio;

// A FIFO that allocates nothing until its first value: std::deque takes a block of
// its own even when empty, and most of a bot's channels and locks stay empty.
template <class T>
class Fifo {
public:
    bool empty() const { return !items_ || items_->empty(); }
    std::size_t size() const { return items_ ? items_->size() : 0; }
    T& front() { return items_->front(); }
    T& back() { return items_->back(); }
    T& operator[](std::size_t i) { return (*items_)[i]; }
    void push_back(T value) {
        if (!items_) items_ = std::make_unique<std::deque<T>>();
        items_->push_back(std::move(value));
    }
    void pop_front() { items_->pop_front(); }
    void clear() { items_.reset(); }
    void swap(Fifo& other) noexcept { items_.swap(other.items_); }
    auto begin() { return items_ ? items_->begin() : typename std::deque<T>::iterator{}; }
    auto end() { return items_ ? items_->end() : typename std::deque<T>::iterator{}; }
    void erase(typename std::deque<T>::iterator it) { items_->erase(it); }

private:
    std::unique_ptr<std::deque<T>> items_;
};

// The signal's buffer is a Fifo: asio's default, a std::deque, holds its blocks for
// as long as the waiter is parked, which for an idle bot's waits is its whole life.
struct SignalTraits : asio::experimental::channel_traits<void(boost::system::error_code)> {
    template <class... Signatures>
    struct rebind {
        using other = SignalTraits;
    };
    template <class Element>
    struct container {
        using type = Fifo<Element>;
    };
};

class Waiter {
public:
    explicit Waiter(const asio::any_io_executor& ex) : signal_(ex, 1) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Called with the owner's lock held. Completion is posted, never run inline,
    // so the woken coroutine cannot re-enter the owner while the lock is held.
    void notify() {
        notified_ = true;
        signal_.try_send(boost::system::error_code{});
    }
    bool notified() const { return notified_; }

    // Cancellation ends the waiting coroutine the asio way: operation_aborted.
    asio::awaitable<void> wait() {
        auto [ec] = co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    }

private:
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, SignalTraits, void(boost::system::error_code)>
        signal_;
    bool notified_ = false;
};

// FIFO of waiters; all access under the owner's lock.
class WaitQueue {
public:
    void push(Waiter* w) { waiters_.push_back(w); }
    // Removes w if it is still queued; true when it was.
    bool remove(Waiter* w) {
        auto it = std::find(waiters_.begin(), waiters_.end(), w);
        if (it == waiters_.end()) return false;
        waiters_.erase(it);
        return true;
    }
    bool notify_one() {
        if (waiters_.empty()) return false;
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->notify();
        return true;
    }
    void notify_all() {
        while (notify_one()) {
        }
    }
    bool empty() const { return waiters_.empty(); }

private:
    Fifo<Waiter*> waiters_;
};

}  // namespace platform::async::detail
