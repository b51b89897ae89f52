/*
 * Runs the connection pool against a real PostgreSQL server and checks its size limit, timeouts,
 * queue and choice of connections to reuse. Most tests drive a coroutine on the fixture's io_
 * through run(); two use an io_context of their own. The backend pid identifies a connection: the
 * same pid on a later acquire means it was reused, another pid that it was replaced. A connection
 * goes back when its holder leaves scope, so the inner blocks decide when the return happens.
 */
#include "platform/pg/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/task.hpp"
#include "platform/pg/tests/test_support.hpp"

namespace platform::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using testing_support::PgTest;

using PoolTest = PgTest;

using platform::async::sleep;

// Returns -1 both for a failed query and for a missing row, a value no real backend pid can equal.
awaitable<int> backend_pid(Connection& conn) {
    auto row = co_await conn.query_opt("SELECT pg_backend_pid()");
    if (!row || !*row) co_return -1;
    co_return std::stoi(*(*row)->get(0));
}

// Waits until the server no longer lists the backend (it ends shortly after being told to).
awaitable<bool> wait_until_gone(Connection& admin, int pid) {
    // At most 100 tries 20 ms apart, so it gives up after a little over two seconds. A failed
    // query counts as not gone yet and is tried again.
    for (int i = 0; i < 100; ++i) {
        auto row = co_await admin.query_opt("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", params(pid));
        if (row && *row && (*row)->get(0) == "0") co_return true;
        co_await sleep(20ms);
    }
    co_return false;
}

TEST_F(PoolTest, pool_never_opens_more_than_max_size_under_concurrency) {
    constexpr std::size_t max_size = 3;
    constexpr int tasks = 24;
    asio::io_context io;
    // 24 tasks on 3 connections make 8 rounds of about 20 ms each, so the 20 s limit is far off
    // and reaching it would point to a lost connection or a forgotten waiter.
    auto pool = Pool::create(io.get_executor(), uri_, {.max_size = max_size, .acquire_timeout = 20s});
    std::atomic<int> holding{0};
    std::atomic<int> most_held{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::set<int> pids;
    std::vector<std::string> failures;

    for (int i = 0; i < tasks; ++i) {
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                auto conn = co_await pool.acquire();
                if (!conn) {
                    std::lock_guard lock(mutex);
                    failures.push_back(conn.error().message);
                    co_return;
                }
                int now = ++holding;
                int seen = most_held.load();
                // Raises most_held to now unless another thread has stored as much already. A
                // failed exchange reloads seen: with now at 2 and seen at 1, a thread that stores
                // 3 first makes the exchange fail, seen becomes 3 and the loop ends.
                while (now > seen && !most_held.compare_exchange_weak(seen, now)) {
                }
                auto row = co_await (*conn)->query_opt("SELECT pg_backend_pid(), pg_sleep(0.02)");
                // Counted down while the connection is still held. After the return, the next
                // holder could count itself first and the total reach 4 with only 3 connections
                // out.
                --holding;
                if (!row || !*row) {
                    std::lock_guard lock(mutex);
                    failures.push_back(row ? "no row" : row.error().message);
                    co_return;
                }
                // Declared after conn and so destroyed before it: the mutex is already free when
                // the connection returns to the pool.
                std::lock_guard lock(mutex);
                pids.insert(std::stoi(*(*row)->get(0)));
                ++done;
                // The connection goes back here, on whichever thread runs this.
            },
            asio::detached);
    }
    // Several threads run the io_context, so connections come back from all of them.
    std::vector<std::thread> threads;
    // The coroutines are spawned before the threads start, since run() returns at once when it has
    // no work. After the joins the plain containers can be read without the mutex.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(done.load(), tasks);
    EXPECT_LE(most_held.load(), static_cast<int>(max_size));
    EXPECT_LE(pids.size(), max_size);
    auto stats = pool.stats();
    EXPECT_LE(stats.open, max_size);
    EXPECT_EQ(stats.idle, stats.open);
    EXPECT_EQ(stats.waiting, 0u);
}

TEST_F(PoolTest, acquire_gives_up_after_the_timeout_and_waiters_are_served_in_order) {
    auto pool = Pool::create(io_.get_executor(), uri_, {.max_size = 1, .acquire_timeout = 300ms});
    std::vector<int> order;
    run([&]() -> awaitable<void> {
        auto first = co_await pool.acquire();
        CO_ASSERT_OK(first);
        std::optional<PooledConnection> held(std::move(*first));

        const auto started = std::chrono::steady_clock::now();
        auto late = co_await pool.acquire();
        CO_ASSERT(!late);
        EXPECT_EQ(late.error().message, "timed out waiting for a database connection after 300 ms");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        EXPECT_EQ(pool.stats().waiting, 0u);

        // Three waiters queue in turn; each holds the connection briefly.
        auto waiter = [&](int id) -> awaitable<void> {
            auto conn = co_await pool.acquire();
            CO_ASSERT_OK(conn);
            order.push_back(id);
            co_await sleep(10ms);
        };
        auto ex = co_await asio::this_coro::executor;
        // The 5 ms pause lets each waiter reach the queue before the next is spawned, so ids
        // follow queue order. All three are queued after about 15 ms, well inside their 300 ms
        // limit.
        for (int id = 0; id < 3; ++id) {
            asio::co_spawn(ex, waiter(id), asio::detached);
            co_await sleep(5ms);
        }
        EXPECT_EQ(pool.stats().waiting, 3u);
        held.reset();
        // The waiters run this frame's lambda: keep it alive until they are through.
        for (int i = 0; i < 200 && order.size() < 3; ++i) co_await sleep(5ms);
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(PoolTest, an_acquirer_that_gives_up_leaves_the_queue) {
    auto pool = Pool::create(io_.get_executor(), uri_, {.max_size = 1, .acquire_timeout = 10s});
    run([&]() -> awaitable<void> {
        int pid = 0;
        {
            auto held = co_await pool.acquire();
            CO_ASSERT_OK(held);
            pid = co_await backend_pid(**held);
            // The || operator cancels the side still running when the other finishes. Index 1 says
            // the sleep won; with the acquire timeout 10 s away, the waiter left through
            // cancellation and not through its own timer.
            auto raced = co_await (pool.acquire() || sleep(50ms));
            EXPECT_EQ(raced.index(), 1u);
            EXPECT_EQ(pool.stats().waiting, 0u);
        }
        // The connection went back to the pool, not to the acquirer that left.
        EXPECT_EQ(pool.stats().idle, 1u);
        auto again = co_await pool.acquire();
        CO_ASSERT_OK(again);
        EXPECT_EQ(co_await backend_pid(**again), pid);
    }());
}

TEST_F(PoolTest, an_acquirer_cancelled_as_its_turn_comes_keeps_no_place) {
    auto pool = Pool::create(io_.get_executor(), uri_, {.max_size = 1, .acquire_timeout = 2s});
    std::optional<PooledConnection> held;
    run([&]() -> awaitable<void> {
        auto conn = co_await pool.acquire();
        CO_ASSERT_OK(conn);
        // Left inside a transaction, it is closed on return and its place handed on.
        CO_ASSERT_OK(co_await (*conn)->batch("BEGIN"));
        held.emplace(std::move(*conn));
    }());
    ASSERT_TRUE(held);

    asio::cancellation_signal signal;
    std::string outcome = "still waiting";
    asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
            auto conn = co_await pool.acquire();
            outcome = conn ? "connected" : conn.error().message;
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // run() left io_ stopped, and poll() would do nothing without a restart. poll() executes what
    // is ready and never blocks, which brings the coroutine to the queue while the test keeps
    // control.
    io_.restart();
    for (int i = 0; i < 100 && pool.stats().waiting == 0; ++i) io_.poll();
    ASSERT_EQ(pool.stats().waiting, 1u);
    // The place is granted and the acquirer cancelled before it runs again.
    held.reset();
    // Nothing drives io_ between the release and this call, so the coroutine cannot resume in
    // between. A coroutine started with co_spawn reacts by default to terminal cancellation only.
    signal.emit(asio::cancellation_type::terminal);
    io_.restart();
    io_.run();
    EXPECT_EQ(outcome, cancelled_message);

    // With room for one connection, a place still booked for the cancelled acquirer would make
    // this acquire time out after 2 s.
    run([&]() -> awaitable<void> {
        auto conn = co_await pool.acquire();
        CO_ASSERT_OK(conn);
        EXPECT_EQ(pool.stats().open, 1u);
    }());
}

TEST_F(PoolTest, the_acquire_timeout_also_bounds_a_connect_that_hangs) {
    // A server that accepts the TCP connection and never answers the start-up message.
    asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = silent.local_endpoint().port();
    auto pool = Pool::create(io_.get_executor(),
                             "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres?sslmode=disable",
                             {.max_size = 1, .acquire_timeout = 200ms});
    run([&]() -> awaitable<void> {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto conn = co_await pool.acquire();
            CO_ASSERT(!conn);
            EXPECT_EQ(conn.error().message, "timed out waiting for a database connection after 200 ms");
        }
        // A full pool would give the same timeout message, so this count is what shows that
        // neither attempt kept its place.
        EXPECT_EQ(pool.stats().open, 0u);
    }());
}

TEST_F(PoolTest, pool_replaces_a_connection_the_server_ended) {
    auto pool = Pool::create(io_.get_executor(), uri_, {.max_size = 2});
    run([&]() -> awaitable<void> {
        auto admin = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(admin);

        // Killed while idle in the pool: found dead on the way out and replaced.
        int idle_pid = 0;
        {
            auto conn = co_await pool.acquire();
            CO_ASSERT_OK(conn);
            idle_pid = co_await backend_pid(**conn);
        }
        auto killed = co_await (*admin)->query_opt("SELECT pg_terminate_backend($1)", params(idle_pid));
        CO_ASSERT_OK(killed);
        // pg_terminate_backend only sends a signal; an acquire made before the backend has ended
        // could still find the old connection alive.
        CO_ASSERT(co_await wait_until_gone(**admin, idle_pid));
        int busy_pid = 0;
        {
            auto conn = co_await pool.acquire();
            CO_ASSERT_OK(conn);
            busy_pid = co_await backend_pid(**conn);
            // Rules out the -1 of a failed query, which would pass the inequality below.
            EXPECT_GT(busy_pid, 0);
            EXPECT_NE(busy_pid, idle_pid);

            // Killed while in use: the query fails and the pool drops it on return.
            auto kill = [&]() -> awaitable<void> {
                co_await sleep(100ms);
                co_await (*admin)->query_opt("SELECT pg_terminate_backend($1)", params(busy_pid));
            };
            // Both sides run at once, and the 100 ms delay lets the query get under way before its
            // backend is ended. A failed query comes back as a value, not an exception, so && does
            // not cancel kill().
            auto slept = co_await ((*conn)->query_opt("SELECT pg_sleep(30)") && kill());
            EXPECT_FALSE(slept.has_value());
        }
        EXPECT_EQ(pool.stats().open, 0u);
        auto conn = co_await pool.acquire();
        CO_ASSERT_OK(conn);
        int fresh_pid = co_await backend_pid(**conn);
        EXPECT_GT(fresh_pid, 0);
        EXPECT_NE(fresh_pid, busy_pid);
        EXPECT_EQ(pool.stats().open, 1u);
    }());
}

TEST_F(PoolTest, an_abandoned_query_never_goes_back_into_the_pool) {
    auto pool = Pool::create(io_.get_executor(), uri_, {.max_size = 1});
    run([&]() -> awaitable<void> {
        int abandoned_pid = 0;
        {
            auto conn = co_await pool.acquire();
            CO_ASSERT_OK(conn);
            abandoned_pid = co_await backend_pid(**conn);
            // When the sleep wins, the query is cancelled with its reply still due. If the
            // connection were reused, that late reply could be taken for the next query's answer.
            auto raced = co_await ((*conn)->query_opt("SELECT pg_sleep(30)") || sleep(100ms));
            EXPECT_EQ(raced.index(), 1u);
        }
        EXPECT_EQ(pool.stats().open, 0u);
        auto conn = co_await pool.acquire();
        CO_ASSERT_OK(conn);
        int pid = co_await backend_pid(**conn);
        EXPECT_GT(pid, 0);
        EXPECT_NE(pid, abandoned_pid);
    }());
}

TEST_F(PoolTest, a_query_destroyed_with_its_io_context_is_dropped_without_leaks) {
    std::optional<asio::io_context> io(std::in_place);
    auto pool = Pool::create(io->get_executor(), uri_, {.max_size = 2});
    std::atomic<bool> querying{false};
    asio::co_spawn(
        *io,
        [&]() -> awaitable<void> {
            auto conn = co_await pool.acquire();
            if (!conn) co_return;
            querying = true;
            co_await (*conn)->query_opt("SELECT pg_sleep(30)");
            ADD_FAILURE() << "the query should never end";
        },
        asio::detached);
    // Up to 200 slices of 10 ms, about two seconds to connect. If the acquire fails, the flag
    // stays false and the assertion after the loop ends the test.
    for (int i = 0; i < 200 && !querying; ++i) io->run_for(10ms);
    ASSERT_TRUE(querying);
    io->run_for(50ms);
    io.reset();  // destroys the suspended coroutine, and with it the connection's holder
    auto stats = pool.stats();
    EXPECT_EQ(stats.open, 0u);
    EXPECT_EQ(stats.idle, 0u);
}

TEST_F(PoolTest, a_failed_connect_reaches_the_acquirer_and_frees_its_place) {
    std::string wrong_password = uri_;
    auto colon = wrong_password.find("postgres:") + std::string_view("postgres:").size();
    wrong_password.replace(colon, wrong_password.find('@') - colon, "wrong");
    auto pool = Pool::create(io_.get_executor(), wrong_password, {.max_size = 1, .acquire_timeout = 5s});
    run([&]() -> awaitable<void> {
        // If the first failure kept the only place, the second attempt would end with the timeout
        // message after 5 s and not with the server's refusal.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto conn = co_await pool.acquire();
            CO_ASSERT(!conn);
            EXPECT_NE(conn.error().message.find("password authentication failed"), std::string::npos)
                << conn.error().message;
        }
        EXPECT_EQ(pool.stats().open, 0u);
    }());
}

TEST_F(PoolTest, a_connection_left_inside_a_transaction_is_not_handed_out_again) {
    auto pool = Pool::create(io_.get_executor(), uri_, {.max_size = 1});
    run([&]() -> awaitable<void> {
        int pid = 0;
        {
            auto conn = co_await pool.acquire();
            CO_ASSERT_OK(conn);
            pid = co_await backend_pid(**conn);
            auto begun = co_await (*conn)->batch("BEGIN; CREATE TEMP TABLE left_open (x int)");
            CO_ASSERT_OK(begun);
            EXPECT_TRUE((*conn)->in_transaction());
        }
        auto conn = co_await pool.acquire();
        CO_ASSERT_OK(conn);
        EXPECT_FALSE((*conn)->in_transaction());
        // A rollback alone would satisfy the check above; a different pid shows that the whole
        // session was given up, with its temporary tables.
        EXPECT_NE(co_await backend_pid(**conn), pid);
    }());
}

}  // namespace
}  // namespace platform::pg
