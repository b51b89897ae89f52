// Hostile scripts beside a well-behaved one, on a real IRC server: what a script makes
// the host hold or write stays within its bot's limits, and the canary beside it keeps
// its tick.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "bot/src/lua/api/irc.hpp"
#include "bot/src/manager.hpp"
#include "bot/tests/irc_fixture.hpp"
#include "platform/http/tests/test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::irc::command_of;
using testing_support::irc::RawClient;

// The longest a canary's tick may come after the one before it: its one-second timer
// plus the time its callback takes, with room for a loaded machine under the sanitizers.
constexpr auto tick_slack = 500ms;

constexpr const char* canary_script = "timer:every(1, function() log:info('tick') end)";

class IrcLimitsTest : public bot_test::ManagerOnIrcTest {
protected:
    void start_manager(bot::ManagerOptions options = {}) {
        options.reporter = [this](std::string_view bot_id, std::string_view what, std::string_view error) {
            std::lock_guard lock(mutex_);
            reported_.push_back(std::string(bot_id) + ": " + std::string(what) + ": " + std::string(error));
        };
        auto ex = io_.get_executor();
        // No database: log lines fail to be stored and are still streamed.
        manager_ = std::make_unique<bot::BotManager>(
            ex, platform::pg::Pool::create(ex, "postgresql://unused@127.0.0.1:1/unused"),
            platform::http::Client::create(ex).value(), options);
    }

    // Starts a bot and records every entry of its own log as it is streamed.
    void start(const std::string& id, const std::string& script) {
        bot::BotConfig config{id, script, {}};
        config.irc.server = server->host();
        config.irc.port = server->port();
        config.irc.nickname = id;
        auto started = on_io(manager_->start_bot(std::move(config)));
        ASSERT_TRUE(started) << started.error().message;
        auto listener = subscribe_log(id);
        ASSERT_TRUE(listener);
        asio::co_spawn(io_, record(std::move(*listener)), asio::detached);
    }

    asio::awaitable<void> record(platform::async::BroadcastReceiver<bot::LogEntry> listener) {
        for (;;) {
            auto next = co_await listener.recv();
            if (next.index() == 2) co_return;  // the bot has gone
            if (next.index() != 0) continue;   // fell behind: keep reading
            const auto& entry = std::get<0>(next);
            std::lock_guard lock(mutex_);
            entries_.push_back({Clock::now(), entry});
        }
    }

    std::vector<bot::LogEntry> log_of(const std::string& id) {
        std::lock_guard lock(mutex_);
        std::vector<bot::LogEntry> out;
        for (const auto& [at, entry] : entries_)
            if (entry.bot_id == id) out.push_back(entry);
        return out;
    }

    std::vector<std::string> reported() {
        std::lock_guard lock(mutex_);
        return reported_;
    }

    // Waits until pred holds (or the limit), then checks that the canary ticked all along.
    void watch(std::chrono::milliseconds at_least, const std::function<bool()>& pred = {}) {
        const auto start = Clock::now();
        while (Clock::now() - start < at_least || (pred && !pred() && Clock::now() - start < 30s))
            std::this_thread::sleep_for(50ms);
        if (pred) {
            EXPECT_TRUE(pred()) << "never came true";
        }
        expect_canary_kept_its_tick();
    }

    void expect_canary_kept_its_tick() {
        std::vector<Clock::time_point> ticks;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [at, entry] : entries_)
                if (entry.bot_id == "canary" && entry.message == "tick") ticks.push_back(at);
        }
        ASSERT_GE(ticks.size(), 2u) << "the canary did not tick";
        ticks.push_back(Clock::now());  // and it has not gone quiet since
        for (std::size_t i = 1; i < ticks.size(); ++i)
            EXPECT_LE(ticks[i] - ticks[i - 1], 1s + tick_slack) << "tick " << i << " came late";
    }

    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, bot::LogEntry>> entries_;
    std::vector<std::string> reported_;
};

std::size_t count_of(const std::vector<bot::LogEntry>& log, std::string_view level, std::string_view message) {
    return static_cast<std::size_t>(
        std::ranges::count_if(log, [&](const bot::LogEntry& e) { return e.level == level && e.message == message; }));
}

TEST_F(IrcLimitsTest, sends_past_the_memory_limit_are_dropped_with_one_warning_while_the_canary_ticks) {
    start_manager();
    start("canary", canary_script);
    // 300 sends of a 4 MB text are cut to one line each; a hundred thousand waiting
    // sends then pass what the bot's memory limit leaves, and the rest are dropped.
    // (The text is made once: making 300 of them would spend the entry's budget first.)
    start("hostile", R"lua(
        local big = ('x'):rep(4e6)
        for i = 1, 300 do irc:send('#x', big) end
        local text = ('y'):rep(400)
        for i = 1, 100000 do irc:send('#x', text) end
        log:info('hostile done')
    )lua");
    watch(3s, [&] { return count_of(log_of("hostile"), "info", "hostile done") == 1; });
    const auto log = log_of("hostile");
    EXPECT_EQ(count_of(log, "warn", bot::irc_dropped_warning), 1u);
    EXPECT_TRUE(reported().empty()) << reported()[0];
}

TEST_F(IrcLimitsTest, a_flood_of_timers_ends_with_a_memory_error_while_the_canary_ticks) {
    start_manager();
    start("canary", canary_script);
    start("hostile", "local function f() end; for i = 1, 1e6 do timer:after(3600, f) end");
    watch(3s, [&] { return !reported().empty(); });
    ASSERT_EQ(reported().size(), 1u);
    // The timer's reservation or the Lua heap (the callbacks' registry slots), whichever
    // meets the shared limit first.
    const std::string prefix = std::string("hostile: ") + std::string(bot::failed_in_main) + ": ";
    EXPECT_TRUE(reported()[0] == prefix + "not enough memory" || reported()[0] == prefix + "memory limit exceeded")
        << reported()[0];
}

TEST_F(IrcLimitsTest, a_target_that_would_split_into_two_parameters_sends_nothing_and_warns_while_the_canary_ticks) {
    auto client = RawClient::connect(server->host(), server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->register_as("watcher"));
    ASSERT_TRUE(client->join("#a"));
    start_manager();
    start("canary", canary_script);
    start("hostile", R"lua(
        irc:join('#a')
        irc:send('#a :x', 'y')
        irc:send('#a', 'marker')
    )lua");
    auto marker = client->wait_for(
        [](std::string_view l) { return l.find("PRIVMSG #a :marker") != std::string_view::npos; }, 10s);
    ASSERT_TRUE(marker);
    for (const auto& line : client->seen())
        if (command_of(line) == "PRIVMSG") {
            EXPECT_NE(line.find(":marker"), std::string::npos) << line;
        }
    watch(2500ms);
    const auto log = log_of("hostile");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, "warn");
    EXPECT_EQ(log[0].message, "irc:send sent nothing: target is empty, holds a blank or starts with ':'");
}

TEST_F(IrcLimitsTest, a_body_larger_than_the_memory_limit_fails_the_fetch_while_the_canary_ticks) {
    platform::http::test_support::TestServer web([](const platform::http::test_support::ServerRequest&) {
        return platform::http::test_support::text_reply(200, std::string(20 * 1024 * 1024, 'z'));
    });
    bot::ManagerOptions options;
    options.http.allow_private_addresses = true;  // the server is on loopback
    start_manager(options);
    start("canary", canary_script);
    start("hostile", "local ok, err = pcall(http.get, http, '" + web.url() + "/'); log:info(err)");
    watch(3s, [&] { return !log_of("hostile").empty(); });
    const auto log = log_of("hostile");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message,
              "http read body failed: response body larger than the bot's memory limit of 16777216 bytes");
}

TEST_F(IrcLimitsTest, two_hundred_sends_in_one_entry_all_arrive_in_order) {
    // The bot paces itself fast here; the server takes it without its own throttle.
    auto relaxed = testing_support::irc::NgircdServer::start({.relaxed_flood_protection = true});
    ASSERT_TRUE(relaxed) << relaxed.error();
    server = std::move(*relaxed);
    auto client = RawClient::connect(server->host(), server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->register_as("watcher"));
    ASSERT_TRUE(client->join("#room"));
    bot::ManagerOptions options;
    options.connection.pacing = {.burst_lines = 5, .line_interval = 20ms};
    start_manager(options);
    start("sender", "irc:join('#room'); for i = 1, 200 do irc:send('#room', 'line ' .. i) end");
    auto last = client->wait_for([](std::string_view l) { return l.ends_with("PRIVMSG #room :line 200"); }, 60s);
    ASSERT_TRUE(last);
    std::vector<std::string> got;
    for (const auto& line : client->seen())
        if (command_of(line) == "PRIVMSG") got.push_back(line.substr(line.find(":line ") + 1));
    std::vector<std::string> expected;
    for (int i = 1; i <= 200; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(got, expected);
}

}  // namespace
