// Compares the pooled asynchronous client with plain synchronous libpq, in the same run
// against the same server, like with like:
//  - latency: one-row parameterised query, one at a time (acquire + query + release
//    through the pool, on a single-threaded io_context) against PQexecParams on one
//    connection;
//  - throughput at N concurrent queries (N = 4 and 16): N coroutines on a pool of N
//    connections against N threads, each with a synchronous connection of its own,
//    running the same queries, one at a time on each connection (no pipelining on
//    either side).
// The same concurrency is the same number of queries in flight, not the same number of
// threads: the io_context gets one thread for every four queries in flight, about what
// one thread keeps busy (a query costs the pool some 20 us of CPU against 60-80 us on the
// wire and in the server); BENCH_PG_THREADS sets a fixed count instead.
// Rounds of both sides alternate, and each figure is the median of its rounds, so a
// noisy neighbour on the machine weighs on both sides alike. Beside each throughput is
// the CPU the process spent per query (every thread, user and kernel).
//
// Reads TEST_PG_URI; `scripts/bench bench_pg` runs it against a throwaway cluster.
//
// Reading the throughput figures (taken on a shared 15-processor virtual machine):
// nearly all of either side's CPU is the kernel's, most of it inside send(), where on
// loopback the sender runs the receiving end's TCP path and wakes the server's backend.
// It is not the number of system calls: at 16 in flight the pool makes about 3.6 a
// query (the send, the read, the idle check on acquire, a re-arm of the socket for one
// query in three and an epoll_wait for one in eight) against the synchronous side's 3
// (send, poll, read), and send() alone is two thirds of the pool threads' time.
// A synchronous client blocks right after sending, so the scheduler runs the woken
// backend on the client's own processor and the exchange ping-pongs there. A pool
// thread goes on to its next coroutine, so each of its wake-ups must reach another
// processor (costly on a virtual machine), and the backend it woke often preempts it.
// At 4 in flight one pool thread spends less per query than four threads that sleep
// and wake on every query (about 19 against 28 us) and runs ahead of them, about 1.2x.
// At 16 the synchronous ping-pong costs about 12 us a query against the pool's 24 us
// on four threads, and more threads do not close the gap: they wake one another through
// the io_context's scheduler, so a query's CPU grows with them (about 24, 25, 28 and
// 35 us on 2, 4, 6 and 8 threads) and the pool tops out at 125-140 thousand queries a
// second on 4 threads, against 160-200 thousand for sixteen synchronous threads.
// The goal at 16 is missed on such a machine (0.7-0.8), and the figure says so.
// While other work keeps every processor busy the pool falls further behind at both
// levels (0.25-0.5 with a load of 15 on 15 processors): the scheduler shares the machine
// out per thread, and a descheduled pool thread stalls every query it carries, where a
// descheduled synchronous thread stalls one. The machine's one-minute load average is
// printed before and after the run (the benchmark's own threads and server backends
// count in the second), so a figure taken on a busy machine can be told from one taken
// on a quiet one.

#include <libpq-fe.h>
#include <sys/resource.h>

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
constexpr int throughput_rounds = 15;
constexpr int concurrency_levels[] = {4, 16};
constexpr int queries_per_task = 400;
constexpr double latency_goal = 1.2;
constexpr double throughput_goal = 0.9;
constexpr int queries_per_thread = 4;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_pg: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time the whole process has used so far (every thread, user and kernel), in
// seconds. Only one side runs at a time, so a difference over a round is that side's.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The machine's load over the last minute; -1 where it cannot be read.
double load_average() {
    double load = -1;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

// One round of the throughput part: wall seconds and the process's CPU seconds.
struct Round {
    double seconds;
    double cpu_seconds;
};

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

PGconn* connect_sync(const char* uri) {
    PGconn* conn = PQconnectdb(uri);
    if (PQstatus(conn) != CONNECTION_OK) fail(PQerrorMessage(conn));
    return conn;
}

// Runs n queries on each of the connections, one thread per connection, all at once;
// seconds taken.
Round run_sync_threads(const std::vector<PGconn*>& conns, int n) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (PGconn* conn : conns)
        threads.emplace_back([&, conn] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            run_sync(conn, n);
        });
    while (ready.load() != static_cast<int>(conns.size())) std::this_thread::yield();
    const double cpu_start = process_cpu_seconds();
    auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double taken = seconds_since(start);
    return Round{taken, process_cpu_seconds() - cpu_start};
}

// Runs `tasks` coroutines of `per_task` queries each on the pool, the io_context run
// by `threads` threads; seconds taken.
Round run_pool(asio::io_context& io, pg::Pool& pool, int tasks, int per_task, int threads) {
    std::atomic<int> failures{0};
    const double cpu_start = process_cpu_seconds();
    auto start = Clock::now();
    for (int t = 0; t < tasks; ++t) asio::co_spawn(io, pooled_queries(pool, per_task, failures), asio::detached);
    io.restart();
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back([&] { io.run(); });
    io.run();
    for (auto& h : helpers) h.join();
    const double taken = seconds_since(start);
    if (failures != 0) fail("pooled queries failed");
    return Round{taken, process_cpu_seconds() - cpu_start};
}

}  // namespace

int main() {
    const char* uri = std::getenv("TEST_PG_URI");
    if (uri == nullptr || *uri == '\0') fail("TEST_PG_URI is not set");

    PGconn* sync = connect_sync(uri);
    const char* threads_setting = std::getenv("BENCH_PG_THREADS");
    const int fixed_threads = threads_setting != nullptr ? std::max(1, std::atoi(threads_setting)) : 0;
    const int max_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
    auto threads_for = [&](int n) {
        if (fixed_threads != 0) return std::min(fixed_threads, n);
        return std::clamp(n / queries_per_thread, 1, max_threads);
    };
    std::printf("bench_pg: query \"%s\"; %u processors, load %.1f\n", query_text, std::thread::hardware_concurrency(),
                load_average());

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
            pool_latency.push_back(run_pool(io, pool, 1, latency_queries, 1).seconds / latency_queries * 1e6);
        }
    }
    PQfinish(sync);
    const double sync_us = median(sync_latency);
    const double pool_us = median(pool_latency);
    const double latency_ratio = pool_us / sync_us;
    std::printf("latency, one query at a time (median of %d rounds of %d):\n", latency_rounds, latency_queries);
    std::printf("  pool (acquire + query_opt + release): %8.1f us\n", pool_us);
    std::printf("  sync PQexecParams, one connection:    %8.1f us\n", sync_us);
    std::printf("latency ratio (pool/sync): %.2f  goal <= %.1f%s\n", latency_ratio, latency_goal,
                latency_ratio <= latency_goal ? "" : "  MISSED");

    // Throughput: N concurrent queries on each side.
    for (int n : concurrency_levels) {
        const int threads = threads_for(n);
        std::vector<PGconn*> conns;
        for (int i = 0; i < n; ++i) conns.push_back(connect_sync(uri));
        std::vector<double> sync_rate;
        std::vector<double> pool_rate;
        std::vector<double> sync_cpu;
        std::vector<double> pool_cpu;
        {
            asio::io_context io(threads);
            auto pool = pg::Pool::create(io.get_executor(), uri, {.max_size = static_cast<std::size_t>(n)});
            const int total = n * queries_per_task;
            run_pool(io, pool, n, 20, threads);
            run_sync_threads(conns, 20);
            for (int r = 0; r < throughput_rounds; ++r) {
                const Round sync_round = run_sync_threads(conns, queries_per_task);
                const Round pool_round = run_pool(io, pool, n, queries_per_task, threads);
                sync_rate.push_back(total / sync_round.seconds);
                pool_rate.push_back(total / pool_round.seconds);
                sync_cpu.push_back(sync_round.cpu_seconds / total * 1e6);
                pool_cpu.push_back(pool_round.cpu_seconds / total * 1e6);
            }
        }
        for (PGconn* c : conns) PQfinish(c);
        const double sync_qps = median(sync_rate);
        const double pool_qps = median(pool_rate);
        const double ratio = pool_qps / sync_qps;
        std::printf("throughput at %d concurrent queries (median of %d rounds of %d):\n", n, throughput_rounds,
                    n * queries_per_task);
        std::printf("  pool of %d, %d coroutines on %d threads: %8.0f queries/s, %5.1f us CPU a query\n", n, n, threads,
                    pool_qps, median(pool_cpu));
        std::printf("  sync, %d threads, a connection each:    %8.0f queries/s, %5.1f us CPU a query\n", n, sync_qps,
                    median(sync_cpu));
        std::printf("throughput ratio at %d (pool/sync): %.2f  goal >= %.1f%s\n", n, ratio, throughput_goal,
                    ratio >= throughput_goal ? "" : "  MISSED");
    }
    std::printf("load at the end: %.1f\n", load_average());
    return 0;
}
