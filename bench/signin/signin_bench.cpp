// The web sign-in under load, against the bot program on loopback, in one run:
//  - login throughput: GET /auth/login without a cookie (a fresh session each time),
//    the same number of requests at the same concurrency, with the PostgreSQL session
//    store and with the in-memory one; rounds of the two alternate;
//  - a signed-in user's GET /my latency (median, p99), one request at a time, first
//    with nothing else going on, then while an anonymous flood of logins runs (more
//    than the in-memory store holds), on each store; and whether any request of the
//    flood got HTTP 500.
// Goals: no 500 during the flood; /my p99 under the flood at most 3x the p99 without;
// PostgreSQL-store login throughput at least 0.3x the in-memory store's.
//
// Reads TEST_PG_URI (`scripts/bench bench_signin` starts a throwaway cluster) and needs
// the npm package of testing/oidc. BENCH_SIGNIN_FLOOD sets the flood's size (default
// 200000).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bot/tests/program.hpp"
#include "platform/http/client.hpp"
#include "testing/oidc/browser.hpp"
#include "testing/oidc/provider.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr int login_concurrency = 32;
constexpr int throughput_logins = 20000;
constexpr int throughput_rounds = 3;
// The flood leaves the server a worker thread to spare, so the figure shows what the
// flood does to the store, not a server with more work than threads.
constexpr int flood_concurrency = 2;
constexpr int baseline_probes = 3000;
constexpr const char* server_threads = "4";
constexpr double latency_goal = 3.0;
constexpr double throughput_goal = 0.3;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_signin: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[at];
}

struct Counts {
    std::atomic<long> started{0};
    std::atomic<long> redirects{0};
    std::atomic<long> server_errors{0};
    std::atomic<long> other{0};
};

// One keep-alive connection: requests one after another, reconnecting when the
// server closes.
class Connection {
public:
    Connection(asio::any_io_executor ex, std::uint16_t port)
        : socket_(ex),
          endpoint_(asio::ip::make_address("127.0.0.1"), port) {}

    // The status, or 0 when the exchange failed.
    asio::awaitable<int> get(const std::string& target, const std::string& cookie) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!socket_.is_open()) {
                auto [ec] = co_await socket_.async_connect(endpoint_, use_tuple);
                if (ec) {
                    socket_.close();
                    co_return 0;
                }
            }
            http::request<http::empty_body> req{http::verb::get, target, 11};
            req.set(http::field::host, "127.0.0.1");
            if (!cookie.empty()) req.set(http::field::cookie, cookie);
            auto [wec, wn] = co_await http::async_write(socket_, req, use_tuple);
            (void)wn;
            http::response<http::string_body> res;
            boost::system::error_code rec;
            if (!wec) {
                auto [ec, n] = co_await http::async_read(socket_, buffer_, res, use_tuple);
                (void)n;
                rec = ec;
            }
            if (wec || rec) {
                boost::system::error_code ignored;
                socket_.close(ignored);
                buffer_.clear();
                continue;  // a kept-alive connection the server closed: once more on a new one
            }
            if (!res.keep_alive()) {
                boost::system::error_code ignored;
                socket_.close(ignored);
            }
            co_return static_cast<int>(res.result_int());
        }
        co_return 0;
    }

private:
    tcp::socket socket_;
    tcp::endpoint endpoint_;
    beast::flat_buffer buffer_;
};

asio::awaitable<void> login_worker(std::uint16_t port, long total, Counts& counts) {
    Connection conn(co_await asio::this_coro::executor, port);
    while (counts.started.fetch_add(1) < total) {
        int status = co_await conn.get("/auth/login", "");
        if (status == 307)
            ++counts.redirects;
        else if (status == 500)
            ++counts.server_errors;
        else
            ++counts.other;
    }
}

// `total` logins at `concurrency`, on `threads` client threads; gives the seconds taken.
double run_logins(std::uint16_t port, long total, int concurrency, int threads, Counts& counts) {
    asio::io_context io;
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, login_worker(port, total, counts), asio::detached);
    auto start = Clock::now();
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : helpers) t.join();
    return seconds_since(start);
}

// /my latencies in milliseconds, one request at a time, until `count` are taken or
// `until` turns true.
std::vector<double> probe_my(std::uint16_t port, const std::string& cookie, long count,
                             const std::atomic<bool>* until) {
    asio::io_context io;
    std::vector<double> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Connection conn(co_await asio::this_coro::executor, port);
            for (long i = 0; i < count && !(until && until->load()); ++i) {
                auto start = Clock::now();
                int status = co_await conn.get("/my", cookie);
                if (status != 200) fail("/my answered " + std::to_string(status) + " to the signed-in user");
                out.push_back(seconds_since(start) * 1000);
            }
        },
        asio::detached);
    io.run();
    return out;
}

struct Service {
    explicit Service(std::string kind) : store(std::move(kind)) {}
    std::string store;
    std::optional<bot_test::Program> program;
    std::uint16_t port = 0;
    std::thread drain;
    std::string cookie;  // a signed-in user's
};

std::map<std::string, std::string> env_for(const testing_oidc::TestProvider& provider,
                                           const testing_oidc::ProviderOptions& options, const std::string& pg,
                                           const std::string& store) {
    return {
        {"OIDC_ISSUER_URL", provider.issuer()},
        {"OIDC_CLIENT_ID", options.client_id},
        {"OIDC_CLIENT_SECRET", options.client_secret},
        {"OIDC_REDIRECT_URL", "http://bots.test/auth/callback"},
        {"PUBLIC_BASE_URL", "http://bots.test"},
        {"DATABASE_URL", pg},
        {"BOT_LISTEN_ADDRESS", "127.0.0.1"},
        {"BOT_LISTEN_PORT", "0"},
        {"BOT_WORKER_THREADS", server_threads},
        {"BOT_SESSION_STORE", store},
        {"LOG_LEVEL", "info"},
        {"LOG_FORMAT", "text"},
    };
}

void start(Service& s, const testing_oidc::TestProvider& provider, const testing_oidc::ProviderOptions& options,
           const std::string& pg) {
    s.program.emplace(BOT_PROGRAM, env_for(provider, options, pg, s.store));
    auto listening = s.program->line_with("INFO listening", std::chrono::seconds(60));
    if (!listening) fail("the bot program with the " + s.store + " store did not come up");
    s.port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->find("port=") + 5)));
    // Whatever it prints later is read and dropped, so a full pipe never holds it up.
    s.drain = std::thread([&s] { s.program->line_with("\x01", std::chrono::hours(24)); });

    asio::io_context io;
    auto client = platform::http::Client::create(io.get_executor());
    if (!client) fail("no HTTP client");
    testing_oidc::Browser browser(io, *client);
    testing_oidc::Jar service_jar, provider_jar;
    const std::string origin = "http://127.0.0.1:" + std::to_string(s.port);
    auto callback = browser.through_provider(service_jar, provider_jar, origin + "/auth/login", "alice");
    if (!callback) fail("sign-in at the provider failed: " + callback.error());
    auto signed_in = browser.send(service_jar, "GET", testing_oidc::Browser::at(origin, *callback));
    if (!signed_in || testing_oidc::Browser::location(*signed_in) != "/my") fail("the callback did not sign alice in");
    s.cookie = "session=" + service_jar.get("session").value_or("");
}

void stop(Service& s) {
    s.program->signal(SIGTERM);
    s.program->wait(std::chrono::seconds(20));
    s.drain.join();
    s.program.reset();
}

}  // namespace

int main() {
    const char* pg = std::getenv("TEST_PG_URI");
    if (!pg || !*pg) fail("TEST_PG_URI is not set");
    long flood = 200000;
    if (const char* f = std::getenv("BENCH_SIGNIN_FLOOD"); f && *f) flood = std::atol(f);

    testing_oidc::ProviderOptions options;
    options.redirect_uris = {"http://bots.test/auth/callback"};
    options.users = {{"alice", boost::json::object{{"email", "alice@example.org"}}}};
    auto provider = testing_oidc::TestProvider::start(options);
    if (!provider) fail("no OpenID provider: " + provider.error());

    Service postgres("postgres");
    Service memory("memory");
    start(postgres, *provider, options, pg);
    start(memory, *provider, options, pg);

    // Login throughput, rounds alternating between the stores.
    std::map<std::string, std::vector<double>> rates;
    long throughput_errors = 0;
    for (int round = 0; round < throughput_rounds; ++round) {
        for (Service* s : {&memory, &postgres}) {
            Counts counts;
            double secs = run_logins(s->port, throughput_logins, login_concurrency, 2, counts);
            if (counts.redirects != throughput_logins) throughput_errors += throughput_logins - counts.redirects;
            rates[s->store].push_back(throughput_logins / secs);
        }
    }
    auto best = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };
    const double memory_rate = best(rates["memory"]);
    const double postgres_rate = best(rates["postgres"]);
    std::printf("login throughput (%d logins, %d connections, best of %d rounds)\n", throughput_logins,
                login_concurrency, throughput_rounds);
    std::printf("  memory store     %9.0f logins/s\n", memory_rate);
    std::printf("  postgres store   %9.0f logins/s   %.2fx memory (goal >= %.1fx)  %s\n", postgres_rate,
                postgres_rate / memory_rate, throughput_goal,
                postgres_rate / memory_rate >= throughput_goal ? "ok" : "MISSED");
    if (throughput_errors) std::printf("  %ld logins were not answered 307\n", throughput_errors);

    bool all_met = postgres_rate / memory_rate >= throughput_goal && throughput_errors == 0;
    for (Service* s : {&memory, &postgres}) {
        auto quiet = probe_my(s->port, s->cookie, baseline_probes, nullptr);
        Counts counts;
        std::atomic<bool> done{false};
        std::vector<double> loud;
        std::thread prober([&] { loud = probe_my(s->port, s->cookie, 1L << 40, &done); });
        auto start = Clock::now();
        run_logins(s->port, flood, flood_concurrency, 1, counts);
        done = true;
        prober.join();
        double secs = seconds_since(start);
        const double quiet_p99 = percentile(quiet, 0.99);
        const double loud_p99 = percentile(loud, 0.99);
        const bool met = counts.server_errors == 0 && counts.other == 0 && loud_p99 <= latency_goal * quiet_p99;
        all_met = all_met && met;
        std::printf("/my latency, %s store, signed-in user, one request at a time\n", s->store.c_str());
        std::printf("  no flood         median %.3f ms  p99 %.3f ms  (%zu requests)\n", percentile(quiet, 0.5),
                    quiet_p99, quiet.size());
        std::printf(
            "  flood of %ld logins (%d connections, %.0f logins/s): median %.3f ms  p99 %.3f ms  (%zu requests)\n",
            flood, flood_concurrency, flood / secs, percentile(loud, 0.5), loud_p99, loud.size());
        std::printf("  p99 %.2fx without (goal <= %.0fx); flood answers: %ld 307, %ld 500, %ld other  %s\n",
                    loud_p99 / quiet_p99, latency_goal, counts.redirects.load(), counts.server_errors.load(),
                    counts.other.load(), met ? "ok" : "MISSED");
    }
    stop(memory);
    stop(postgres);
    return all_met ? 0 : 2;
}
