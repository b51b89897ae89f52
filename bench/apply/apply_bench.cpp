// Apply passes for many bouncers at once against the in-memory Kubernetes API server and
// a real PostgreSQL (TEST_PG_URI), in the steady state every bouncer is in most of the
// time: everything exists and is applied again.
//
// Per iteration every bouncer gets one pass, all passes running concurrently on this
// thread (the operator's one event-loop thread), the administrator pool as large as the
// number of passes up to 32. Counters:
//   passes/s            throughput
//   pass_wall_ms        mean time from the start to the end of one pass
//   operator_cpu_us     CPU time of the operator's thread (builders, JSON, TLS to the API
//                       server, libpq) per pass
//   apiserver_cpu_us    CPU time of the rest of the process (the API server's threads)
//                       per pass, for the same requests
//   operator_busy       the operator thread's CPU time over the rounds' wall time: how
//                       busy its event loop is; near 1.0 it, not the pool or the servers,
//                       limits the passes
// At the end it prints CPU per pass at 128 concurrent passes over that at 8 (goal: at
// most 1.3): the API client keeps one idle connection per pass that may run, so more
// passes at once cost no new TLS handshakes.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bouncer-operator/src/controller.hpp"
#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/src/resources/resources.hpp"
#include "platform/kube/client.hpp"
#include "platform/log/log.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/pool.hpp"
#include "platform/util/base64.hpp"
#include "testing/kube/fake_api_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace bouncer;
using namespace std::chrono_literals;

constexpr std::string_view NS = "bench";

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string pg_uri() {
    const char* uri = std::getenv("TEST_PG_URI");
    return uri ? uri : "";
}

struct Where {
    std::string host;
    std::uint16_t port = 5432;
};

Where where_of(std::string_view uri) {
    auto rest = uri.substr(uri.rfind('@') + 1);
    auto authority = rest.substr(0, rest.find('/'));
    auto colon = authority.rfind(':');
    return {std::string(authority.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))))};
}

// The bouncers of one run, their server and their context.
class Fleet {
public:
    Fleet(std::size_t bouncers, std::size_t pool_size) {
        if (auto started = server_.start(); !started) throw std::runtime_error(started.error().message);
        auto cfg = server_.client_config();
        platform::kube::Config config;
        config.server = cfg.server;
        config.ca_pem = cfg.ca_pem;
        config.token = cfg.token;
        // As the program sets it: one idle connection per pass that may run at once.
        config.max_idle_connections = bouncers + 1;
        auto where = where_of(pg_uri());
        ctx_.emplace(Context{
            .client = platform::kube::Client(io_.get_executor(), std::move(config)),
            .db_host = where.host,
            .db_port = where.port,
            .db_pool = platform::pg::Pool::create(io_.get_executor(), pg_uri(),
                                                  {.max_size = pool_size, .acquire_timeout = 60s}),
            .db_sslmode = "disable",
            .bouncer_image = std::string(DEFAULT_BOUNCER_IMAGE),
        });
        server_.put(platform::kube::kinds::secret, NS,
                    json::object{{"metadata", json::object{{"name", "oauth"}}},
                                 {"data", json::object{{"client-id", platform::util::base64_encode("bench")},
                                                       {"client-secret", platform::util::base64_encode("s3cret")}}}});
        for (std::size_t i = 0; i < bouncers; ++i) {
            SojuBouncer b;
            b.metadata.name = "bench-" + std::to_string(i);
            b.metadata.namespace_ = std::string(NS);
            b.spec.hostname = "irc.example.org";
            b.spec.hostname_cloak = "users.example.org";
            b.spec.listeners = {{"0.0.0.0:6697", true, false}, {"0.0.0.0:443", true, true}};
            b.spec.tls = TlsSpec{{"letsencrypt", "ClusterIssuer"}, {b.metadata.name.value() + ".example.org"}};
            b.spec.route = RouteSpec{b.metadata.name.value() + ".example.org"};
            b.spec.auth = AuthSpec{"https://id.example.org/realms/r/protocol/openid-connect/token", "oauth"};
            auto stored = server_.put(platform::kube::kinds::soju_bouncer, NS, to_json(b));
            if (!stored) throw std::runtime_error(stored.error().message);
            bouncers_.push_back(*parse_bouncer(*stored));
        }
    }

    ~Fleet() {
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
                auto admin = co_await platform::pg::Connection::connect(io_.get_executor(), pg_uri());
                if (!admin) co_return;
                for (const auto& b : bouncers_) {
                    const TenantOwner owner{std::string(NS), *b.metadata.name};
                    (void)co_await deprovision_tenant_db(**admin, owner);
                }
            },
            asio::detached);
        io_.restart();
        io_.run();
    }

    struct Round {
        std::size_t failures = 0;
        double pass_wall_seconds = 0;  // summed over the passes
        std::string first_error;
    };

    // One pass for every bouncer, all at once.
    Round round() {
        Round r;
        for (const auto& b : bouncers_) {
            asio::co_spawn(
                io_,
                [this, &b, &r]() -> asio::awaitable<void> {
                    auto start = std::chrono::steady_clock::now();
                    auto done = co_await reconcile_apply(b, *ctx_);
                    r.pass_wall_seconds +=
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    if (!done) {
                        if (r.failures++ == 0) r.first_error = done.error().text();
                    }
                },
                asio::detached);
        }
        io_.restart();
        io_.run();
        server_.clear_requests();
        return r;
    }

    std::size_t size() const { return bouncers_.size(); }

private:
    testing_support::kube::FakeApiServer server_;
    asio::io_context io_;
    std::optional<Context> ctx_;
    std::vector<SojuBouncer> bouncers_;
};

// Operator CPU per pass by number of concurrent passes, for the closing comparison.
std::map<std::int64_t, double>& cpu_per_pass_us() {
    static std::map<std::int64_t, double> figures;
    return figures;
}

void BM_apply_passes(benchmark::State& state) {
    if (pg_uri().empty()) {
        state.SkipWithError("TEST_PG_URI is not set");
        return;
    }
    platform::log::set_level(platform::log::Level::warn);
    Fleet fleet(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    // The first round makes the tenants and objects; the measured ones reapply them.
    if (auto first = fleet.round(); first.failures) {
        state.SkipWithError(("first round failed: " + first.first_error).c_str());
        return;
    }

    double operator_cpu = 0, process_cpu = 0, pass_wall = 0, round_wall = 0;
    std::size_t passes = 0;
    for (auto _ : state) {
        double thread_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        auto wall_before = std::chrono::steady_clock::now();
        auto r = fleet.round();
        round_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        operator_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_before;
        process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
        pass_wall += r.pass_wall_seconds;
        passes += fleet.size();
        if (r.failures) {
            state.SkipWithError(("a pass failed: " + r.first_error).c_str());
            return;
        }
    }
    auto per_pass = [&](double seconds) { return seconds / static_cast<double>(passes); };
    state.counters["passes/s"] = benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kIsRate);
    state.counters["pass_wall_ms"] = per_pass(pass_wall) * 1e3;
    state.counters["operator_cpu_us"] = per_pass(operator_cpu) * 1e6;
    state.counters["apiserver_cpu_us"] = per_pass(process_cpu - operator_cpu) * 1e6;
    state.counters["operator_busy"] = operator_cpu / round_wall;
    cpu_per_pass_us()[state.range(0)] = per_pass(operator_cpu) * 1e6;
}

// The part of a pass that is the operator's own logic alone: every builder, the
// configuration text and its hash, for a bouncer with every option.
void BM_build_objects(benchmark::State& state) {
    SojuBouncer b;
    b.metadata.name = "bench-0";
    b.metadata.namespace_ = std::string(NS);
    b.metadata.uid = "0b7c2f0e-0000-4000-8000-000000000000";
    b.spec.hostname = "irc.example.org";
    b.spec.hostname_cloak = "users.example.org";
    b.spec.listeners = {{"0.0.0.0:6697", true, false}, {"0.0.0.0:443", true, true}};
    b.spec.tls = TlsSpec{{"letsencrypt", "ClusterIssuer"}, {"bench-0.example.org"}};
    b.spec.route = RouteSpec{"bench-0.example.org"};
    b.spec.resources = ResourceRequirements{ResourceList{"64Mi", "100m"}, ResourceList{"128Mi", "500m"}};
    const std::string password = generate_password();
    const std::optional<std::string> auth_url = "https://bench:s3cret@id.example.org/token";
    for (auto _ : state) {
        auto uri = build_tenant_uri("db.example.org", 5432, *b.metadata.name, password, "require");
        auto db_secret = build_db_secret(b, uri, password);
        auto certificate = build_certificate(b);
        auto config = build_configmap(b, uri, auth_url);
        auto hash = config_hash(config_text_of(*config));
        auto deployment = build_deployment(b, hash);
        auto service = build_service(b);
        auto route = route_body(build_route(b));
        benchmark::DoNotOptimize(db_secret);
        benchmark::DoNotOptimize(certificate);
        benchmark::DoNotOptimize(deployment);
        benchmark::DoNotOptimize(service);
        benchmark::DoNotOptimize(route);
    }
}
BENCHMARK(BM_build_objects)->Unit(benchmark::kMicrosecond);

// {concurrent passes, pool size}.
BENCHMARK(BM_apply_passes)
    ->Args({1, 1})
    ->Args({8, 8})
    ->Args({32, 32})
    ->Args({128, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

constexpr double CPU_GROWTH_GOAL = 1.3;

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& figures = cpu_per_pass_us();
    if (figures.contains(8) && figures.contains(128)) {
        const double ratio = figures.at(128) / figures.at(8);
        std::printf(
            "operator CPU per pass: %.0f us at 8 concurrent passes, %.0f us at 128: ratio %.2f, goal <= %.1f%s\n",
            figures.at(8), figures.at(128), ratio, CPU_GROWTH_GOAL, ratio <= CPU_GROWTH_GOAL ? "" : "  MISSED");
    }
    return 0;
}
