#pragma once
// Spawning coroutines and sleeping.
//
// spawn_detached: fire and forget. spawn: the same, with a handle that can wait for
// the task (join) and cancel it (abort). A spawned task runs on a strand of its own
// made from the given executor, so abort() can reach it safely from any thread even
// when the io_context is run by several threads. An exception that escapes a task
// is written to stderr and dropped; cancellation is not reported.

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/waiter.hpp"

namespace platform::async {

namespace detail {

inline void report_escaped(const std::exception_ptr& error) noexcept {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return;
        std::fprintf(stderr, "task ended with an exception: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task ended with an exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "task ended with an unknown exception\n");
    }
}

// A strand over the io_context's own executor fits inside an any_io_executor, so the
// copies that every timer, socket, channel and pending operation of the task keeps
// allocate nothing; a strand over the type-erased executor is too large for that and
// each copy takes a heap block. Any other executor gets the general strand.
inline boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex) {
    if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
    return boost::asio::make_strand(ex);
}

struct TaskState {
    explicit TaskState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;    // the task's strand
    boost::asio::cancellation_signal cancel;  // touched only on the task's strand
    std::mutex mutex;
    bool finished = false;
    WaitQueue joiners;
};

}  // namespace detail

inline void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(std::move(ex), std::move(work), [](std::exception_ptr e) { detail::report_escaped(e); });
}

class Task {
public:
    Task() = default;

    // Waits until the task has ended (normally, by an exception or by abort).
    boost::asio::awaitable<void> join() const {
        if (!state_) co_return;
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::unique_lock lock(state_->mutex);
            if (state_->finished) co_return;
            detail::Waiter waiter(ex);
            state_->joiners.push(&waiter);
            lock.unlock();
            Queued guard{state_.get(), &waiter};
            co_await waiter.wait();
        }
    }

    // Asks the task to stop: its pending operation is cancelled and it unwinds.
    void abort() const {
        if (!state_) return;
        boost::asio::post(state_->executor,
                          [state = state_] { state->cancel.emit(boost::asio::cancellation_type::terminal); });
    }

    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

private:
    friend Task spawn(boost::asio::any_io_executor, boost::asio::awaitable<void>);

    struct Queued {
        detail::TaskState* state;
        detail::Waiter* waiter;
        ~Queued() {
            std::lock_guard lock(state->mutex);
            state->joiners.remove(waiter);
        }
    };

    explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

inline Task spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work) {
    auto state = std::make_shared<detail::TaskState>(detail::make_task_strand(ex));
    auto slot = state->cancel.slot();
    boost::asio::co_spawn(state->executor, std::move(work),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                              detail::report_escaped(e);
                              std::lock_guard lock(state->mutex);
                              state->finished = true;
                              state->joiners.notify_all();
                          }));
    return Task(std::move(state));
}

// Sleeps for d; false when the sleep was cancelled.
inline boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
}

}  // namespace platform::async
