#include "bot/src/manager.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include "bot/src/lua/api/irc.hpp"
#include "bot/src/lua/api/kv.hpp"
#include "bot/src/lua/api/log.hpp"
#include "bot/src/lua/api/timer.hpp"
#include "bot/src/rate_limiter.hpp"
#include "platform/log/log.hpp"

namespace bot {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using irc::IrcMessage;
using Pair = std::pair<std::string, std::string>;

constexpr std::string_view runtime_failed = "script runtime failed to start";

// A stop signal, or every stop sender gone, both mean stop.
asio::awaitable<void> wait_for_stop(platform::async::Receiver<StopSignal>& stop_rx) {
    try {
        (void)co_await stop_rx.recv();
    } catch (const boost::system::system_error&) {
    }
}

asio::awaitable<void> forward_messages(platform::async::Receiver<Pair>& msg_rx,
                                       platform::async::Sender<IrcMessage> write_tx) {
    try {
        while (auto pair = co_await msg_rx.recv()) {
            auto message = irc::privmsg_line(pair->first, pair->second);
            if (!message) {
                platform::log::warn("bot message refused", {{"error", message.error().text()}});
                continue;
            }
            // Awaited into a variable: see CONTRIBUTING.md, "g++ 12 and coroutines".
            auto sent = co_await write_tx.send(std::move(*message));
            if (!sent) co_return;
        }
    } catch (const boost::system::system_error&) {
    }
}

// a && b && c, as one group: until all three have ended, or until one throws, when
// the others are cancelled and the exception goes on. The chained operator nests two
// groups, and each group keeps a frame, a launcher and a spawned entry per branch for
// as long as the bot runs.
asio::awaitable<void> all_of(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                         asio::co_spawn(ex, std::move(b), asio::deferred),
                                                         asio::co_spawn(ex, std::move(c), asio::deferred));
    auto ended = co_await std::move(group).async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
    const std::exception_ptr errors[] = {std::get<1>(ended), std::get<2>(ended), std::get<3>(ended)};
    const auto failed = std::ranges::count_if(errors, [](const std::exception_ptr& e) { return bool(e); });
    for (const auto& error : errors) {
        if (!error) continue;
        if (failed > 1) throw asio::multiple_exceptions(error);
        std::rethrow_exception(error);
    }
}

// Wakes and ends the bot's sleeping timer tasks however the bot's task ends.
struct TimersStopper {
    std::shared_ptr<TimerTasks> tasks;
    ~TimersStopper() { tasks->stop(); }
};

asio::awaitable<void> run_bot(BotConfig config, ManagerOptions options, platform::pg::Pool db,
                              platform::http::Client http_client, platform::async::Receiver<StopSignal> stop_rx,
                              platform::async::Receiver<Pair> msg_rx,
                              platform::async::BroadcastSender<LogEntry> log_tx) {
    auto strand = co_await asio::this_coro::executor;
    // No structured bindings: see CONTRIBUTING.md, "g++ 12 and coroutines".
    auto write_channel = platform::async::bounded_channel<IrcMessage>(options.irc_channel_capacity);
    auto write_tx = std::move(write_channel.first);
    auto write_rx = std::move(write_channel.second);
    auto timer_channel = platform::async::bounded_channel<TimerEvent>(options.timer_channel_capacity);
    auto timer_tx = std::move(timer_channel.first);
    auto timer_rx = std::move(timer_channel.second);
    auto timer_tasks = std::make_shared<TimerTasks>();
    TimersStopper timers_stopper{timer_tasks};
    // The rate limiter is the bot's own: the budget of 10 fetches a minute is per bot,
    // so a busy bot cannot starve the others.
    // What the IRC object refuses or drops goes to the bot's own log.
    auto bot_log = std::make_shared<LogApi>(LogApi{db, config.id, log_tx});
    WarnWriter warn = [bot_log](std::string message) {
        return log_impl(*bot_log, std::string(level_warn), std::move(message));
    };
    std::vector<HostInstaller> installers{
        kv_api_installer(db, config.id),
        irc_api_installer(write_tx, std::move(warn)),
        log_api_installer(db, config.id, log_tx),
        http_api_installer(http_client, make_rate_limiter(), options.http),
        timer_api_installer(timer_tx, timer_tasks),
    };

    auto runtime = ScriptRuntime::create(strand, config.id, options.runtime, installers, options.reporter);
    if (!runtime) {
        options.reporter(config.id, runtime_failed, runtime.error().message);
        co_await wait_for_stop(stop_rx);
        co_return;
    }
    platform::log::info("bot started", {{"bot_id", config.id}});
    // Named first: see CONTRIBUTING.md, "g++ 12 and coroutines".
    // The script's entries go on after run() returns; the group waits for all three.
    auto script = (*runtime)->run(std::move(config.script), std::move(timer_rx));
    auto connection = irc::run_connection(config.irc, write_rx, options.connection);
    auto forwarding = forward_messages(msg_rx, write_tx);
    auto running = all_of(std::move(script), std::move(connection), std::move(forwarding));
    auto stop = wait_for_stop(stop_rx);
    co_await (std::move(stop) || std::move(running));
    timer_tasks->stop();
    co_await (*runtime)->shutdown();
    platform::log::info("bot stopped", {{"bot_id", config.id}});
}

}  // namespace

BotManager::BotManager(asio::any_io_executor executor, platform::pg::Pool db, platform::http::Client http_client,
                       ManagerOptions options)
    : db(std::move(db)),
      http_client(std::move(http_client)),
      executor_(std::move(executor)),
      options_(std::move(options)) {}

BotManager::~BotManager() = default;

asio::awaitable<std::expected<void, ManagerError>> BotManager::start_bot(BotConfig config) {
    // Listeners subscribe through the sender kept in log_channels.
    auto log_tx = platform::async::broadcast_channel<LogEntry>(options_.log_channel_capacity).first;
    auto running = co_await bots.write();
    if (running->contains(config.id))
        co_return std::unexpected(ManagerError{"bot " + config.id + " is already running"});
    {
        auto logs = co_await log_channels.write();
        logs->insert_or_assign(config.id, log_tx);
    }
    auto stop = platform::async::bounded_channel<StopSignal>(1);
    auto msg = platform::async::bounded_channel<Pair>(options_.msg_channel_capacity);
    std::string id = config.id;
    auto task = platform::async::spawn(executor_, run_bot(std::move(config), options_, db, http_client,
                                                          std::move(stop.second), std::move(msg.second), log_tx));
    running->emplace(std::move(id), BotHandle{std::move(stop.first), std::move(msg.first), std::move(task)});
    co_return std::expected<void, ManagerError>{};
}

asio::awaitable<bool> BotManager::stop_bot(std::string id) {
    std::optional<BotHandle> handle;
    {
        auto running = co_await bots.write();
        auto it = running->find(id);
        if (it == running->end()) co_return false;
        handle.emplace(std::move(it->second));
        running->erase(it);
    }
    (void)handle->stop_tx.try_send(StopSignal{});
    auto joined = handle->task.join();
    auto grace = platform::async::sleep(options_.stop_grace);
    auto ended = co_await (std::move(joined) || std::move(grace));
    if (ended.index() == 1) {
        platform::log::warn("bot did not stop in time", {{"bot_id", id}});
        handle->task.abort();
        co_await handle->task.join();
    }
    {
        auto logs = co_await log_channels.write();
        logs->erase(id);
    }
    co_return true;
}

asio::awaitable<void> BotManager::stop_all() {
    std::vector<std::string> ids;
    {
        auto running = co_await bots.read();
        for (const auto& [id, handle] : *running) ids.push_back(id);
    }
    for (auto& id : ids) co_await stop_bot(std::move(id));
}

}  // namespace bot
