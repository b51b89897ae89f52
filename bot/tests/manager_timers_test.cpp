/*
 * Checks that stopping a bot also ends the timers its script left asleep. The script sets timers
 * with infinite, hour-long and huge delays beside a quickly repeating one, and the bot is stopped
 * after 1.2 s. What shows a leftover is the io_context itself: it runs out of work early only if
 * no timer task is still waiting.
 */
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bot/src/manager.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BotManagerTimersTest, stopping_a_bot_ends_its_sleeping_timers_so_nothing_of_it_is_left_running) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            bot::ManagerOptions options;
            options.connection.initial_backoff = 50ms;
            auto ex = co_await asio::this_coro::executor;
            bot::BotManager manager(ex, platform::pg::Pool::create(ex, "postgresql://unused@127.0.0.1:1/unused"),
                                    platform::http::Client::create(ex).value(), options);
            // math.huge and 1e300 are far beyond what a clock duration can count, so these delays
            // also exercise the conversion from Lua numbers.
            bot::BotConfig config{"sleepy",
                                  R"lua(
                local function never() error('must not run') end
                timer:after(math.huge, never)
                timer:after(3600, never)
                timer:every(1e300, never)
                timer:every(0, function() end)
            )lua",
                                  {}};
            config.irc.server = "127.0.0.1";
            config.irc.port = 1;
            config.irc.nickname = "sleepy";
            auto started = co_await manager.start_bot(std::move(config));
            EXPECT_TRUE(started);
            co_await platform::async::sleep(1200ms);  // the repeating one has fired once
            const bool stopped = co_await manager.stop_bot("sleepy");
            EXPECT_TRUE(stopped);
            done = true;
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // run() returns only once no work is left: a sleeping timer task would hold it for an hour.
    const auto before = std::chrono::steady_clock::now();
    io.run_for(30s);
    EXPECT_TRUE(done);
    // `done` only shows that stop_bot returned. With a timer left over, run_for would use up its
    // full 30 s, so ending in under 10 s shows that the work ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
