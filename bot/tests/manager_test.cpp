/*
 * Starts and stops bots through a BotManager and checks its two maps, the running bots and their
 * log channels, after each step. The bots point at a port where nothing listens, so they stay in
 * their reconnect loop and no IRC server is needed. The run helper drives each test coroutine and
 * turns an escaped exception or a hang into a test failure.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bot/src/manager.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bot::BotConfig unreachable_bot(std::string id) {
    bot::BotConfig config{std::move(id), "x = 1", {}};
    config.irc.server = "127.0.0.1";
    config.irc.port = 1;  // nothing listens: the bot keeps retrying
    config.irc.nickname = "nobody";
    return config;
}

// Runs a coroutine to its end on a fresh io_context.
template <class F>
void run(F body) {
    // `body` stays alive for the whole of run_for, which matters because a lambda coroutine reads
    // its captures from the lambda object. Past 10 s run_for returns anyway and `done` is still
    // false.
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    io.run_for(10s);
    EXPECT_TRUE(done);
}

TEST(BotManagerTest, start_registers_the_bot_and_its_log_channel_and_stop_removes_both) {
    run([]() -> asio::awaitable<void> {
        bot::ManagerOptions options;
        options.connection.initial_backoff = 50ms;
        auto ex = co_await asio::this_coro::executor;
        // Neither is used by a bot with only IRC actions; the pool connects on demand.
        bot::BotManager manager(ex, platform::pg::Pool::create(ex, "postgresql://unused@127.0.0.1:1/unused"),
                                platform::http::Client::create(ex).value(), options);

        auto started = co_await manager.start_bot(unreachable_bot("a"));
        EXPECT_TRUE(started);
        auto again = co_await manager.start_bot(unreachable_bot("a"));
        EXPECT_FALSE(again);
        if (!again) {
            EXPECT_EQ(again.error().message, "bot a is already running");
        }
        // Awaited outside the assertion macros: see CONTRIBUTING.md, "g++ 12 and coroutines".
        auto other = co_await manager.start_bot(unreachable_bot("b"));
        EXPECT_TRUE(other);
        {
            // The read guards live only in this block, so they are released before stop_bot has to
            // remove the bot from both maps.
            auto bots = co_await manager.bots.read();
            EXPECT_EQ(bots->size(), 2u);
            auto logs = co_await manager.log_channels.read();
            EXPECT_TRUE(logs->contains("a"));
            if (logs->contains("a")) {
                auto listener = logs->at("a").subscribe();
                // The listener just made is the only one: a count of 1 shows that starting the bot
                // left no receiver behind.
                EXPECT_EQ(logs->at("a").receiver_count(), 1u);
            }
        }
        co_await platform::async::sleep(200ms);  // a few failed connection attempts

        const auto before = std::chrono::steady_clock::now();
        const bool stopped = co_await manager.stop_bot("a");
        EXPECT_TRUE(stopped);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // ended, not cancelled after the grace time
        const bool stopped_again = co_await manager.stop_bot("a");
        EXPECT_FALSE(stopped_again);
        {
            auto bots = co_await manager.bots.read();
            EXPECT_EQ(bots->size(), 1u);
            auto logs = co_await manager.log_channels.read();
            EXPECT_FALSE(logs->contains("a"));
        }
        // Bot "b" is still running here, so this has something to stop before the map is checked
        // for being empty.
        co_await manager.stop_all();
        auto bots = co_await manager.bots.read();
        EXPECT_TRUE(bots->empty());
    });
}

}  // namespace
