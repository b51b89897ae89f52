// Compares the pooled asynchronous client with plain synchronous libpq on one
// connection, in the same run against the same server:
//  - latency: one-row parameterised query, one at a time (acquire + query + release
//    through the pool, on a single-threaded io_context) against PQexecParams;
//  - throughput: 64 concurrent queries on a pool of 16 against the same queries one
//    after another on the synchronous connection.
// Rounds of both sides alternate, and each figure is the median of its rounds, so a
// noisy neighbour on the machine weighs on both sides alike.
//
// Reads TEST_PG_URI; `scripts/bench bench_pg` runs it against a throwaway cluster.
// BENCH_PG_THREADS sets how many threads run the io_context for the throughput part
// (default: half the processors, at most 4; more threads contend in the scheduler).

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/pg/pool.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = platform::pg;
using Clock = std::chrono::steady_clock;

constexpr const char* query_text = "SELECT $1::int + 1";
constexpr int latency_rounds = 9;
constexpr int latency_queries = 3000;
constexpr int throughput_rounds = 7;
constexpr int concurrency = 64;
constexpr std::size_t pool_size = 16;
constexpr int queries_per_task = 200;
constexpr double latency_goal = 1.2;
constexpr double throughput_goal = 8.0;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_pg: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs n queries one after another on the synchronous connection; seconds taken.
double run_sync(PGconn* conn, int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::string value = std::to_string(i);
        const char* values[] = {value.c_str()};
        PGresult* r = PQexecParams(conn, query_text, 1, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) fail(PQerrorMessage(conn));
        PQclear(r);
    }
    return seconds_since(start);
}

asio::awaitable<void> pooled_queries(pg::Pool pool, int n, std::atomic<int>& failures) {
    for (int i = 0; i < n; ++i) {
        auto conn = co_await pool.acquire();
        if (!conn) {
            std::fprintf(stderr, "bench_pg: %s\n", conn.error().message.c_str());
            ++failures;
            co_return;
        }
        auto row = co_await (*conn)->query_opt(query_text, pg::params(i));
        if (!row || !*row) {
            if (!row) std::fprintf(stderr, "bench_pg: %s\n", row.error().message.c_str());
            ++failures;
            co_return;
        }
    }
}

// Runs `tasks` coroutines of `per_task` queries each on the pool, the io_context run
// by `threads` threads; seconds taken.
double run_pool(asio::io_context& io, pg::Pool& pool, int tasks, int per_task, int threads) {
    std::atomic<int> failures{0};
    auto start = Clock::now();
    for (int t = 0; t < tasks; ++t) asio::co_spawn(io, pooled_queries(pool, per_task, failures), asio::detached);
    io.restart();
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back([&] { io.run(); });
    io.run();
    for (auto& h : helpers) h.join();
    double taken = seconds_since(start);
    if (failures != 0) fail("pooled queries failed");
    return taken;
}

}  // namespace

int main() {
    const char* uri = std::getenv("TEST_PG_URI");
    if (uri == nullptr || *uri == '\0') fail("TEST_PG_URI is not set");

    PGconn* sync = PQconnectdb(uri);
    if (PQstatus(sync) != CONNECTION_OK) fail(PQerrorMessage(sync));

    const char* threads_setting = std::getenv("BENCH_PG_THREADS");
    const int threads = threads_setting != nullptr ? std::max(1, std::atoi(threads_setting))
                                                   : static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    std::printf("bench_pg: query \"%s\"; io_context threads for throughput: %d\n", query_text, threads);

    // Latency: one query at a time.
    std::vector<double> sync_latency;
    std::vector<double> pool_latency;
    {
        asio::io_context io(1);
        auto pool = pg::Pool::create(io.get_executor(), uri, {.max_size = 1});
        run_sync(sync, 500);
        run_pool(io, pool, 1, 500, 1);
        for (int r = 0; r < latency_rounds; ++r) {
            sync_latency.push_back(run_sync(sync, latency_queries) / latency_queries * 1e6);
            pool_latency.push_back(run_pool(io, pool, 1, latency_queries, 1) / latency_queries * 1e6);
        }
    }

    // Throughput: 64 concurrent queries on 16 connections.
    std::vector<double> sync_rate;
    std::vector<double> pool_rate;
    {
        asio::io_context io(threads);
        auto pool = pg::Pool::create(io.get_executor(), uri, {.max_size = pool_size});
        const int total = concurrency * queries_per_task;
        run_pool(io, pool, concurrency, 20, threads);
        for (int r = 0; r < throughput_rounds; ++r) {
            sync_rate.push_back(total / run_sync(sync, total));
            pool_rate.push_back(total / run_pool(io, pool, concurrency, queries_per_task, threads));
        }
    }
    PQfinish(sync);

    const double sync_us = median(sync_latency);
    const double pool_us = median(pool_latency);
    const double sync_qps = median(sync_rate);
    const double pool_qps = median(pool_rate);
    const double latency_ratio = pool_us / sync_us;
    const double throughput_ratio = pool_qps / sync_qps;

    std::printf("latency, one query at a time (median of %d rounds of %d):\n", latency_rounds, latency_queries);
    std::printf("  pool (acquire + query_opt + release): %8.1f us\n", pool_us);
    std::printf("  sync PQexecParams, one connection:    %8.1f us\n", sync_us);
    std::printf("throughput (median of %d rounds of %d queries):\n", throughput_rounds, concurrency * queries_per_task);
    std::printf("  pool of %zu, %d concurrent:           %8.0f queries/s\n", pool_size, concurrency, pool_qps);
    std::printf("  sync, one connection:                 %8.0f queries/s\n", sync_qps);
    std::printf("latency ratio (pool/sync): %.2f  goal <= %.1f%s\n", latency_ratio, latency_goal,
                latency_ratio <= latency_goal ? "" : "  MISSED");
    std::printf("throughput ratio (pool %zu x %d concurrent / sync): %.1f  goal >= %.0f%s\n", pool_size, concurrency,
                throughput_ratio, throughput_goal, throughput_ratio >= throughput_goal ? "" : "  MISSED");
    return 0;
}
