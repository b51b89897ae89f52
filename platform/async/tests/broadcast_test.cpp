/*
 * Tests the broadcast channel from both ends: what send returns, which values a receiver gets, and
 * what it sees after falling behind or once the senders are gone.
 */
#include "platform/async/broadcast.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/async/task.hpp"
#include "platform/async/tests/test_support.hpp"

namespace asio = boost::asio;
using namespace platform::async;
using namespace std::chrono_literals;

TEST(Broadcast, every_receiver_sees_every_value_sent_after_it_subscribed) {
    test::run([]() -> asio::awaitable<void> {
        auto [tx, first] = broadcast_channel<std::string>(8);
        // A successful send returns the number of receivers: 1 here, and 2 once the second has
        // subscribed.
        EXPECT_EQ(tx.send("a"), 1u);
        auto second = tx.subscribe();
        EXPECT_EQ(tx.send("b"), 2u);
        EXPECT_EQ(std::get<0>(co_await first.recv()), "a");
        EXPECT_EQ(std::get<0>(co_await first.recv()), "b");
        EXPECT_EQ(std::get<0>(co_await second.recv()), "b");
    });
}

TEST(Broadcast, send_hands_the_value_back_when_nobody_listens) {
    auto [tx, rx] = broadcast_channel<std::string>(8);
    { auto gone = std::move(rx); }
    // The receiver died with the inner block, so the value comes back as the error.
    auto r = tx.send("lost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lost");
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, a_receiver_that_falls_behind_is_told_how_many_it_missed_and_goes_on) {
    test::run([]() -> asio::awaitable<void> {
        auto [tx, rx] = broadcast_channel<int>(3);
        for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send(i));
        // Five values into room for 3 push out 1 and 2, so missed is 2 and reading goes on at 3.
        EXPECT_EQ(std::get<Lagged>(co_await rx.recv()).missed, 2u);
        EXPECT_EQ(std::get<int>(co_await rx.recv()), 3);
        EXPECT_EQ(std::get<int>(co_await rx.recv()), 4);
        EXPECT_EQ(std::get<int>(co_await rx.recv()), 5);
    });
}

TEST(Broadcast, a_waiting_receiver_wakes_for_a_value_and_sees_closed_when_senders_go) {
    test::run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = broadcast_channel<int>(3);
        // tx is a parameter, not a capture, so the coroutine frame owns it after the temporary
        // lambda is gone. When the frame ends, the last sender goes with it, which gives the
        // Closed below.
        spawn_detached(ex, [](BroadcastSender<int> tx) -> asio::awaitable<void> {
            co_await sleep(2ms);
            tx.send(42);
        }(std::move(tx)));
        EXPECT_EQ(std::get<int>(co_await rx.recv()), 42);
        EXPECT_TRUE(std::holds_alternative<Closed>(co_await rx.recv()));
    });
}
