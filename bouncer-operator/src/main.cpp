// bouncer-operator: reads its settings, builds the one shared Context and runs the
// reconciler under the controller runtime until SIGTERM or SIGINT.
//
// Exit codes: 0 after a signal (also when the shutdown had to be forced), 1 when the
// controller stopped by itself, 2 for a missing or malformed setting.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bouncer-operator/src/controller.hpp"
#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/src/settings.hpp"
#include "platform/async/task.hpp"
#include "platform/kube/runtime/controller.hpp"
#include "platform/log/log.hpp"

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
namespace runtime = platform::kube::runtime;
using namespace std::chrono_literals;

constexpr std::string_view PROGRAM = "bouncer-operator";
// Running passes get this long to end after a signal before the runtime abandons them;
// the program itself stops no later than SHUTDOWN_LIMIT after the signal (well inside
// the pod's default 30 s grace period).
constexpr std::chrono::seconds PASS_GRACE{10};
constexpr std::chrono::seconds SHUTDOWN_LIMIT{15};

struct Shutdown {
    std::atomic<bool> requested{false};
    std::atomic<bool> forced{false};
};

// Ends the program once the controller has ended, after a signal or on its own.
asio::awaitable<void> stop_when_done(asio::io_context& io, platform::async::Task controller,
                                     std::shared_ptr<Shutdown> state) {
    co_await controller.join();
    if (!state->requested) log::error("controller stopped by itself");
    io.stop();
}

// The first signal cancels the controller; a second one, or SHUTDOWN_LIMIT passing,
// stops the program with whatever is still running.
asio::awaitable<void> stop_on_signal(asio::io_context& io, platform::async::Task controller,
                                     std::shared_ptr<Shutdown> state) {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    state->requested = true;
    log::info("stopping", {{"signal", number == SIGTERM ? "SIGTERM" : "SIGINT"}});
    controller.abort();

    auto limit = std::make_shared<asio::steady_timer>(ex, SHUTDOWN_LIMIT);
    signals.async_wait([limit](boost::system::error_code again, int) {
        if (!again) limit->cancel();
    });
    (void)co_await limit->async_wait(asio::as_tuple(asio::use_awaitable));
    state->forced = true;
    log::warn("shutdown did not finish in time, stopping now");
    io.stop();
}

int fail_setting(std::string_view line) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(PROGRAM.size()), PROGRAM.data(),
                 static_cast<int>(line.size()), line.data());
    return 2;
}

int run() {
    if (auto logging = log::init_from_env(); !logging) return fail_setting(logging.error());
    auto settings = bouncer::read_settings(bouncer::process_environment());
    if (!settings) return fail_setting(settings.error());

    asio::io_context io(static_cast<int>(settings->worker_threads));
    auto kube_config = platform::kube::config_from_environment();
    if (!kube_config) return fail_setting("kubernetes access: " + kube_config.error().text());
    // One idle API connection per pass that may run, and one for the runtime's own
    // lists and finalizer edits: fewer and every burst of passes pays TLS handshakes.
    kube_config->max_idle_connections = settings->max_concurrent_reconciles + 1;
    auto client = platform::kube::Client::create(io.get_executor(), std::move(*kube_config));
    if (!client) return fail_setting("kubernetes access: " + client.error().text());

    auto ctx = std::make_shared<const bouncer::Context>(bouncer::Context{
        .client = *client,
        .db_host = settings->tenant_db_host,
        .db_port = settings->tenant_db_port,
        .db_pool = platform::pg::Pool::create(
            io.get_executor(), settings->database_url,
            {.max_size = settings->db_pool_size, .acquire_timeout = settings->db_acquire_timeout}),
        .db_sslmode = settings->tenant_db_sslmode,
        .bouncer_image = settings->bouncer_image,
    });

    auto fields = bouncer::describe(*settings);
    fields.emplace_back("kubernetes", client->server());
    fields.emplace_back("log_level",
                        platform::util::non_empty(bouncer::process_environment(), "LOG_LEVEL").value_or("info"));
    fields.emplace_back("log_format",
                        platform::util::non_empty(bouncer::process_environment(), "LOG_FORMAT").value_or("text"));
    log::info("starting", std::move(fields));
    // Said once at start, so that a wrong DATABASE_URL shows before the first bouncer
    // fails on it; the program runs on either way and every pass tries again.
    asio::co_spawn(io, bouncer::check_database(ctx->db_pool, settings->database_server), asio::detached);

    runtime::ControllerOptions options;
    options.ns = settings->watch_namespace;
    options.max_concurrent = settings->max_concurrent_reconciles;
    options.shutdown_grace = PASS_GRACE;
    auto pass = runtime::make_pass<bouncer::Error>(
        [ctx](runtime::ObjectPtr object) { return bouncer::reconcile(std::move(object), ctx); },
        [ctx](const runtime::ObjectPtr& object, const bouncer::Error& error) {
            return bouncer::error_policy(object, error, *ctx);
        });
    auto controller = platform::async::spawn(
        io.get_executor(),
        runtime::run_controller(*client, platform::kube::kinds::soju_bouncer, std::move(options), std::move(pass)));

    auto state = std::make_shared<Shutdown>();
    asio::co_spawn(io, stop_on_signal(io, controller, state), asio::detached);
    asio::co_spawn(io, stop_when_done(io, controller, state), asio::detached);

    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < settings->worker_threads; ++i)
        workers.emplace_back([&io] {
            try {
                io.run();
            } catch (const std::exception& e) {
                log::error("worker thread stopped", {{"error", e.what()}});
                io.stop();
            }
        });
    for (auto& worker : workers) worker.join();

    if (state->forced) {
        // Abandoned passes are not unwound: their frames may wait on one another.
        log::info("stopped");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    log::info("stopped");
    return state->requested ? 0 : 1;
}

}  // namespace

int main() { return run(); }
