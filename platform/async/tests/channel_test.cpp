/*
 * Tests the bounded channel: order and waiting for room, what one side sees when the other goes or
 * closes, use from several threads, and waits that are cancelled or abandoned. Spawned lambdas
 * take their channel ends as parameters so that the coroutine frame owns them, and an end is
 * dropped by moving it into a local of an inner block. Short sleeps give the other coroutines time
 * to run.
 */
#include "platform/async/channel.hpp"

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/task.hpp"
#include "platform/async/tests/test_support.hpp"

namespace asio = boost::asio;
using namespace platform::async;
using namespace std::chrono_literals;

TEST(BoundedChannel, delivers_in_order_and_waits_for_room_when_full) {
    test::run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = bounded_channel<int>(2);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_TRUE(tx.try_send(2));
        // There is room for 2, so the third value is refused and comes back in the error.
        auto refused = tx.try_send(3);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error(), 3);
        }

        bool third_sent = false;
        spawn_detached(ex, [](Sender<int> tx, bool& done) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await tx.send(3));
            done = true;
        }(tx, third_sent));
        // Gives the spawned send time to start; without the sleep the flag would be false merely
        // because nothing had run yet.
        co_await sleep(5ms);
        EXPECT_FALSE(third_sent) << "send must wait while the channel is full";

        EXPECT_EQ(co_await rx.recv(), 1);
        // Taking 1 made room, but on a single thread the sender resumes only after this coroutine
        // suspends.
        co_await sleep(5ms);
        EXPECT_TRUE(third_sent);
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_EQ(co_await rx.recv(), 3);
    });
}

TEST(BoundedChannel, send_fails_at_once_with_the_value_when_the_receiver_is_gone) {
    test::run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = bounded_channel<std::string>(1);
        EXPECT_TRUE(tx.try_send("fills the buffer"));

        // A sender already waiting for room is woken and fails too.
        std::optional<std::string> handed_back;
        spawn_detached(ex, [](Sender<std::string> tx, std::optional<std::string>& out) -> asio::awaitable<void> {
            // The buffer of 1 is full, so this send suspends, and r is set only after the receiver
            // has gone.
            auto r = co_await tx.send("waiting");
            if (!r) out = r.error();
        }(tx, handed_back));
        co_await sleep(2ms);
        { auto gone = std::move(rx); }
        co_await sleep(2ms);
        EXPECT_EQ(handed_back, "waiting");

        // No waiting is involved this time, as the receiver is already gone when the send begins.
        auto r = co_await tx.send("late");
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error(), "late");
        }
        EXPECT_TRUE(tx.is_closed());
    });
}

TEST(BoundedChannel, receiver_drains_the_buffer_then_sees_the_end_once_every_sender_is_gone) {
    test::run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = bounded_channel<int>(4);
        // This second sender keeps the channel open after tx itself is dropped.
        auto copy = tx;
        EXPECT_TRUE(co_await tx.send(1));
        { auto dropped = std::move(tx); }
        EXPECT_EQ(co_await rx.recv(), 1);

        // One sender remains: the receiver waits, and sees the end when it goes.
        spawn_detached(ex, [](Sender<int> last) -> asio::awaitable<void> {
            // The delay lets the receiver below enter its wait before the value and the end
            // arrive.
            co_await sleep(2ms);
            EXPECT_TRUE(co_await last.send(2));
        }(std::move(copy)));
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    });
}

TEST(BoundedChannel, closed_channel_refuses_sends_but_keeps_what_was_buffered) {
    test::run([]() -> asio::awaitable<void> {
        auto [tx, rx] = bounded_channel<int>(4);
        EXPECT_TRUE(co_await tx.send(7));
        rx.close();
        EXPECT_FALSE(co_await tx.send(8));
        // 7 was accepted before the close and can still be taken; 8 was refused, so nothing
        // follows it.
        EXPECT_EQ(rx.try_recv(), 7);
        EXPECT_EQ(rx.try_recv(), std::nullopt);
    });
}

TEST(BoundedChannel, many_producers_on_many_threads_deliver_every_value_once) {
    constexpr int producers = 8, per_producer = 2000;
    asio::thread_pool pool(4);
    auto [tx, rx] = bounded_channel<int>(16);
    for (int p = 0; p < producers; ++p) {
        spawn_detached(pool.get_executor(), [](Sender<int> tx, int base) -> asio::awaitable<void> {
            // Each producer sends a range of its own, for p = 3 the values 6000 to 7999. The
            // ranges do not overlap, so an insert that finds its value present means a double
            // delivery.
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(co_await tx.send(base + i));
        }(tx, p * per_producer));
    }
    { auto dropped = std::move(tx); }
    // Only the receiving coroutine touches the set until pool.join() returns, so it needs no lock.
    // The local tx had to be dropped first, or the receive loop would not end and join() would not
    // return.
    std::set<int> seen;
    std::atomic<bool> done = false;
    spawn_detached(pool.get_executor(),
                   [](Receiver<int> rx, std::set<int>& seen, std::atomic<bool>& done) -> asio::awaitable<void> {
                       while (auto v = co_await rx.recv()) EXPECT_TRUE(seen.insert(*v).second) << *v;
                       done = true;
                   }(std::move(rx), seen, done));
    pool.join();
    EXPECT_TRUE(done);
    // 8 * 2000 = 16000 distinct values are expected; a smaller set would mean a loss.
    EXPECT_EQ(seen.size(), std::size_t(producers * per_producer));
}

TEST(BoundedChannel, a_cancelled_wait_leaves_the_channel_usable) {
    using namespace asio::experimental::awaitable_operators;
    test::run([]() -> asio::awaitable<void> {
        auto [tx, rx] = bounded_channel<int>(1);
        // The operator finishes with the first side to succeed and cancels the other. Index 1 is
        // the sleep.
        auto first = co_await (rx.recv() || sleep(2ms));
        EXPECT_EQ(first.index(), 1u) << "the sleep wins; the receive is cancelled";
        EXPECT_TRUE(co_await tx.send(5));
        EXPECT_EQ(co_await rx.recv(), 5);

        EXPECT_TRUE(tx.try_send(6));
        // 6 takes up the room for 1, so the send of 7 has to wait and is cancelled after 2 ms.
        auto blocked = co_await (tx.send(7) || sleep(2ms));
        EXPECT_EQ(blocked.index(), 1u);
        EXPECT_EQ(co_await rx.recv(), 6);
        EXPECT_EQ(rx.try_recv(), std::nullopt) << "the cancelled send must not have delivered";
    });
}

TEST(BoundedChannel, an_io_context_destroyed_with_a_pending_receive_frees_the_waiter) {
    // Under LeakSanitizer this fails if the suspended frame is kept alive.
    auto [tx, rx] = bounded_channel<int>(1);
    {
        asio::io_context io;
        spawn_detached(io.get_executor(),
                       [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
        // Returns with the receive still pending, since tx is alive and sends nothing. Leaving the
        // block then destroys io and with it the suspended frame.
        io.run_for(5ms);
    }
    EXPECT_TRUE(tx.is_closed()) << "the receiver went with its frame";
}
