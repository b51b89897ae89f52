/*
 * Tests the mutex, the reader-writer lock and spawned tasks. The mutex test runs on a pool of four
 * threads to get real contention; the others run on the one thread of test::run, where short
 * sleeps let the spawned coroutines reach the wanted point.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/async/tests/test_support.hpp"

namespace asio = boost::asio;
using namespace platform::async;
using namespace std::chrono_literals;

TEST(Mutex, excludes_across_threads_even_when_the_holder_suspends) {
    asio::thread_pool pool(4);
    Mutex<int> counter(0);
    std::atomic<int> inside = 0;
    for (int t = 0; t < 16; ++t) {
        spawn_detached(pool.get_executor(), [](Mutex<int>& counter, std::atomic<int>& inside) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto g = co_await counter.lock();
                EXPECT_EQ(++inside, 1);
                // The value is read here and written back after a possible suspension, at i = 0,
                // 10, 20, 30 and 40, so a second holder would lose an update and also raise inside
                // to 2.
                int seen = *g;
                if (i % 10 == 0) co_await sleep(100us);
                *g = seen + 1;
                --inside;
            }
        }(counter, inside));
    }
    pool.join();
    // The tasks have ended, so try_lock succeeds, and the total is 800.
    EXPECT_EQ(*counter.try_lock().value(), 16 * 50);
}

TEST(RwLock, readers_share_writers_exclude_and_a_waiting_writer_holds_off_new_readers) {
    test::run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        RwLock<std::vector<std::string>> lock;
        auto r1 = co_await lock.read();
        auto r2 = co_await lock.read();  // two readers at once

        std::vector<std::string> order;
        spawn_detached(
            ex, [](RwLock<std::vector<std::string>>& l, std::vector<std::string>& order) -> asio::awaitable<void> {
                auto w = co_await l.write();
                w->push_back("written");
                order.push_back("writer");
            }(lock, order));
        co_await sleep(1ms);
        // The writer is queued by now, so this reader has to wait although other readers hold the
        // lock.
        spawn_detached(
            ex, [](RwLock<std::vector<std::string>>& l, std::vector<std::string>& order) -> asio::awaitable<void> {
                auto r = co_await l.read();
                EXPECT_EQ(r->size(), 1u) << "the later reader runs after the waiting writer";
                order.push_back("reader");
            }(lock, order));
        co_await sleep(1ms);
        EXPECT_TRUE(order.empty());
        {
            // The guards now release at the end of this block. The first release leaves one reader
            // and wakes nobody; the second wakes the writer, whose own release wakes the queued
            // reader.
            auto done1 = std::move(r1);
            auto done2 = std::move(r2);
        }
        co_await sleep(2ms);
        EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    });
}

TEST(Task, join_waits_for_the_end_and_abort_cancels_a_pending_operation) {
    test::run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        bool finished_normally = false;
        Task quick = spawn(ex, [](bool& flag) -> asio::awaitable<void> {
            co_await sleep(1ms);
            flag = true;
        }(finished_normally));
        co_await quick.join();
        EXPECT_TRUE(finished_normally);
        EXPECT_TRUE(quick.is_finished());

        // Starts as true, so only a sleep that reports its cancellation can clear it.
        bool slept_through = true;
        Task slow = spawn(ex, [](bool& flag) -> asio::awaitable<void> { flag = co_await sleep(10s); }(slept_through));
        co_await sleep(1ms);
        auto started = std::chrono::steady_clock::now();
        slow.abort();
        co_await slow.join();
        EXPECT_FALSE(slept_through);
        // Far less than the 10 s sleep, so the end came from abort().
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    });
}

TEST(Task, an_exception_escaping_a_detached_task_does_not_stop_the_runtime) {
    test::run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The co_return after the throw makes this lambda a coroutine. Without it the exception
        // would leave the call itself and not reach the task.
        spawn_detached(ex, []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }());
        co_await sleep(1ms);
        SUCCEED();
    });
}
