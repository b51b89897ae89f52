// The bot service: web sign-in and the registry of running bots.
//
// Start-up, in this order: every setting is read and checked (a bad one stops the
// program with exit code 2 before anything connects), the effective settings are
// logged, the database migrations run, the OpenID provider is discovered (retried for
// a while, as it may come up after the service), and the web server starts.
//
// Bots are not loaded from anywhere yet: the service starts with none running.

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bot/src/db.hpp"
#include "bot/src/manager.hpp"
#include "bot/src/routes/auth.hpp"
#include "bot/src/routes/my.hpp"
#include "bot/src/sessions.hpp"
#include "bot/src/settings.hpp"
#include "bot/src/state.hpp"
#include "platform/async/task.hpp"
#include "platform/log/log.hpp"
#include "platform/web/server.hpp"

namespace asio = boost::asio;
namespace plog = platform::log;
namespace web = platform::web;

namespace {

// A provider that never answers costs 20 pauses of 3 s, since the last failure is followed by one
// too: 60 s on top of the attempts themselves.
constexpr int discovery_attempts = 20;
constexpr auto discovery_pause = std::chrono::seconds(3);
constexpr auto connection_drain_limit = std::chrono::seconds(5);
constexpr auto bot_stop_limit = std::chrono::seconds(10);
constexpr auto session_sweep_interval = std::chrono::minutes(1);

constexpr int exit_failed = 1;
constexpr int exit_bad_setting = 2;

// Writes to stderr rather than the log, so it also works when setting up the log is what failed.
// Returns the code, so a caller can print and return or assign it in one statement.
int fail(const std::string& line, int code = exit_failed) {
    std::fprintf(stderr, "bot: %s\n", line.c_str());
    return code;
}

// The provider may come up after the service; try a while before giving up.
asio::awaitable<std::expected<platform::oidc::Client, platform::oidc::Error>> discover(
    platform::http::Client http, platform::oidc::ClientSettings settings) {
    // Starts out as an error because there is no client yet; each failed attempt replaces it, so
    // the caller gets the last failure.
    std::expected<platform::oidc::Client, platform::oidc::Error> client =
        std::unexpected(platform::oidc::Error{"not tried"});
    for (int attempt = 1; attempt <= discovery_attempts; ++attempt) {
        // Both arguments are passed without a move, as the next attempt needs them again.
        client = co_await platform::oidc::Client::discover(http, settings);
        if (client) co_return client;
        plog::warn("oidc discovery failed", {{"attempt", std::to_string(attempt)}, {"error", client.error().message}});
        bool slept = co_await platform::async::sleep(discovery_pause);
        if (!slept) break;
    }
    co_return client;
}

// The task owns the store it sweeps.
asio::awaitable<void> sweep_sessions(std::shared_ptr<bot::PgSessionStore> store) {
    co_await store->sweep_periodically(session_sweep_interval);
}

// Filled in by run() step by step and taken down by shut_down(). A member stays empty until
// start-up has reached it, so a signal during discovery finds nothing to stop here.
struct Service {
    std::shared_ptr<bot::BotManager> manager;
    std::optional<web::Server> server;
    std::optional<platform::async::Task> session_sweep;
};

// The web server goes before the bots, so that open requests get their time to finish while the
// manager still runs its bots.
asio::awaitable<void> shut_down(Service& service, asio::io_context& io) {
    plog::info("shutting down");
    if (service.session_sweep) service.session_sweep->abort();
    if (service.server) {
        service.server->stop();
        bool drained = co_await service.server->wait_idle(connection_drain_limit);
        if (!drained) plog::warn("connections still open at shutdown");
    }
    if (service.manager) {
        auto ex = co_await asio::this_coro::executor;
        // stop_all() is a member coroutine and holds only a plain this pointer; this copy keeps
        // the manager alive while it is waited for.
        auto manager = service.manager;
        // Spawned rather than awaited, so that one deadline covers all bots: stop_all() stops them
        // one after another, each with a grace period of its own, and these add up.
        auto stopping = platform::async::spawn(ex, manager->stop_all());
        const auto deadline = std::chrono::steady_clock::now() + bot_stop_limit;
        while (!stopping.is_finished() && std::chrono::steady_clock::now() < deadline) {
            // The end is noticed by polling: bots that are done after 120 ms are seen at about 150
            // ms.
            bool slept = co_await platform::async::sleep(std::chrono::milliseconds(50));
            if (!slept) break;
        }
        if (!stopping.is_finished()) {
            plog::warn("bots still running at shutdown; stopping them outright");
            stopping.abort();
        }
    }
    // Makes io.run() return on every thread even with work still pending; without it main() would
    // not get to its joins.
    io.stop();
}

// Ends once the server has started, which then goes on by itself. A step that fails sets exit_code
// and stops io, which lets main() return that code. The references are to locals of main(), which
// stays in io.run() and the joins meanwhile.
asio::awaitable<void> run(bot::Settings settings, bot::ManagerOptions manager_options, asio::io_context& io,
                          Service& service, int& exit_code) {
    auto ex = io.get_executor();
    auto http = platform::http::Client::create(ex);
    if (!http) {
        exit_code = fail("cannot make the HTTP client: " + http.error().message);
        io.stop();
        co_return;
    }

    auto db = platform::pg::Pool::create(ex, settings.database_url);
    // Nothing that queries the tables is built before the migrations have succeeded.
    auto migrated = co_await bot::apply_migrations(db);
    if (!migrated) {
        // The error names what failed; the connection URI (with its password) stays out.
        exit_code = fail("database migration failed: " + migrated.error().message);
        io.stop();
        co_return;
    }

    platform::oidc::ClientSettings oidc_settings{
        .issuer_url = settings.oidc.issuer_url,
        .client_id = settings.oidc.client_id,
        .client_secret = settings.oidc.client_secret,
        .redirect_url = settings.oidc.redirect_url,
    };
    auto oidc_client = co_await discover(*http, std::move(oidc_settings));
    if (!oidc_client) {
        exit_code = fail("oidc discovery failed: " + oidc_client.error().message);
        io.stop();
        co_return;
    }
    service.manager = std::make_shared<bot::BotManager>(ex, db, *http, std::move(manager_options));

    auto state = std::make_shared<const bot::AppState>(bot::AppState{
        .db = db,
        .oidc = settings.oidc,
        .oidc_client = std::move(*oidc_client),
        .bot_manager = service.manager,
        .alert_bot_id = settings.alert_bot_id,
        .alert_channel = settings.alert_channel,
        .public_base_url = settings.public_base_url,
    });

    web::Router router;
    // Mounted before the server binds, so a failure here ends start-up without a port having been
    // opened.
    if (auto mounted = bot::routes::mount(router, state); !mounted) {
        exit_code = fail(mounted.error());
        io.stop();
        co_return;
    }
    router.add(web::Method::get, std::string(bot::routes::landing_path),
               [state](web::RequestContext& ctx) -> asio::awaitable<web::Response> {
                   co_return co_await bot::routes::my_page(*state, ctx.session);
               });

    std::shared_ptr<web::SessionStore> sessions;
    switch (settings.session_store) {
    case bot::SessionStoreKind::postgres: {
        auto store = std::make_shared<bot::PgSessionStore>(
            db, bot::PgSessionStoreOptions{.lifetimes = settings.session_lifetimes});
        // The sweep gets its own copy of the pointer, which has to be made before store is moved
        // from below.
        service.session_sweep = platform::async::spawn(ex, sweep_sessions(store));
        sessions = std::move(store);
        break;
    }
    case bot::SessionStoreKind::memory:
        sessions =
            std::make_shared<web::MemorySessionStore>(web::MemoryStoreOptions{.lifetimes = settings.session_lifetimes});
        break;
    }

    web::ServerOptions server_options;
    server_options.cookie = web::SessionCookie::for_service(settings.public_base_url.starts_with("https:"));
    server_options.max_connections = settings.max_connections;
    auto server = web::Server::bind(ex, settings.listen_address, settings.listen_port, std::move(router),
                                    std::move(sessions), std::move(server_options));
    if (!server) {
        exit_code = fail(server.error().message);
        io.stop();
        co_return;
    }
    // Stored before it starts, so that shut_down() can find it.
    service.server = std::move(*server);
    service.server->start();
    plog::info("listening", {{"address", settings.listen_address}, {"port", std::to_string(service.server->port())}});
}

}  // namespace

int main() {
    if (auto logged = plog::init_from_env(); !logged) return fail(logged.error(), exit_bad_setting);
    auto settings = bot::settings_from_env(bot::process_environment());
    if (!settings) return fail(settings.error(), exit_bad_setting);
    plog::info("starting", bot::describe(*settings));
    bot::ManagerOptions manager_options;
    // These parts are copied out before settings is moved into run().
    manager_options.runtime = settings->runtime;
    manager_options.http = settings->http;
    manager_options.connection.pacing = settings->irc_pacing;

    // hardware_concurrency() may return 0 when the count is unknown; max turns that into one
    // thread.
    unsigned threads =
        settings->worker_threads != 0 ? settings->worker_threads : std::max(1U, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    Service service;
    int exit_code = 0;

    // Start-up and shutdown both touch `service`; one strand keeps them apart.
    auto control = asio::make_strand(io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        // One async_wait delivers one signal, so it is armed again before the orderly shutdown
        // begins.
        signals.async_wait([&](const boost::system::error_code& again, int) {
            // A second signal: stop at once.
            if (!again) io.stop();
        });
        asio::co_spawn(control, shut_down(service, io), asio::detached);
    });
    // The handler sees only exceptions that escape run(). After a normal end the pending signal
    // wait keeps io.run() from returning.
    asio::co_spawn(control, run(std::move(*settings), std::move(manager_options), io, service, exit_code),
                   [&](std::exception_ptr e) {
                       if (e) {
                           exit_code = 1;
                           io.stop();
                       }
                   });

    std::vector<std::thread> pool;
    // Counts from 1 because the main thread runs io as well: 4 threads means 3 in the pool.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    // Joined before exit_code is read and before service and io are destroyed, as handlers on
    // these threads use all three.
    for (auto& t : pool) t.join();
    return exit_code;
}
