// One bot script through BotManager using all five host objects against real peers:
// PostgreSQL, an IRC server and a loopback HTTP server.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bot/src/db.hpp"
#include "bot/src/manager.hpp"
#include "bot/tests/irc_fixture.hpp"
#include "bot/tests/support.hpp"
#include "platform/http/tests/test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::test_support::ServerRequest;
using platform::http::test_support::TestServer;
using platform::http::test_support::text_reply;
using testing_support::irc::RawClient;

// Adds a database to the IRC manager fixture; uri_ carries the connection string from SetUp into
// the test body.
class BotHostApiTest : public bot_test::ManagerOnIrcTest {
protected:
    void SetUp() override {
        ManagerOnIrcTest::SetUp();
        // A skip or fatal failure inside the base SetUp only returns from that function, so
        // without this check the setup here would carry on regardless.
        if (IsSkipped() || HasFatalFailure()) return;
        BOT_TEST_REQUIRE_PG(uri);
        uri_ = uri;
    }

    std::string uri_;
};

// The main chunk counts the run in kv and fetches the page; half a second later the timer logs and
// sends both values to the channel, where the watcher reads them.
TEST_F(BotHostApiTest, a_script_keeps_data_fetches_a_page_logs_and_speaks_on_irc_from_a_timer) {
    TestServer web([](const ServerRequest&) { return text_reply(200, "weather: sunny"); });
    auto client = RawClient::connect(server->host(), server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->register_as("watcher"));
    // The watcher has to be in the channel before the bot speaks, because IRC does not replay
    // earlier messages to a client that joins later.
    ASSERT_TRUE(client->join("#room"));

    auto ex = io_.get_executor();
    bot::ManagerOptions options;
    options.http.allow_private_addresses = true;  // the page is served on loopback
    manager_ = std::make_unique<bot::BotManager>(ex, platform::pg::Pool::create(ex, uri_),
                                                 platform::http::Client::create(ex).value(), options);
    // The script's first statement reads kv, so the schema has to exist before the bot starts.
    auto migrated = on_io(bot::apply_migrations(manager_->db));
    ASSERT_TRUE(migrated) << migrated.error().message;

    // A fresh id means kv holds no earlier count: get('runs') yields nil, nil becomes 0, and
    // adding 1 gives the "run 1" expected below.
    const std::string id = bot_test::unique_bot_id("e2e");
    bot::BotConfig config{id,
                          R"lua(
        kv:set('runs', tostring((tonumber(kv:get('runs')) or 0) + 1))
        local page = http:get(')lua" +
                              web.url() + R"lua(/today')
        timer:after(0.5, function()
            log:info('speaking')
            irc:join('#room')
            irc:send('#room', 'run ' .. kv:get('runs') .. ', ' .. page)
        end)
    )lua",
                          {}};
    config.irc.server = server->host();
    config.irc.port = server->port();
    config.irc.nickname = "e2ebot";
    auto started = on_io(manager_->start_bot(std::move(config)));
    ASSERT_TRUE(started) << started.error().message;

    // Subscribed well before the timer fires.
    auto listener = subscribe_log(id);
    ASSERT_TRUE(listener);

    // Matches whatever the channel receives first, so wrong text fails the next check with the
    // actual line printed instead of ending in a timeout.
    auto said =
        client->wait_for([](std::string_view l) { return l.find("PRIVMSG #room :") != std::string_view::npos; }, 10s);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("PRIVMSG #room :run 1, weather: sunny"), std::string::npos) << *said;

    auto entry = on_io(
        [](platform::async::BroadcastReceiver<bot::LogEntry>& l) -> asio::awaitable<std::optional<bot::LogEntry>> {
            auto next = co_await l.recv();
            if (next.index() != 0) co_return std::nullopt;
            // Index 0 of the received variant is the entry; any other outcome becomes nullopt and
            // fails the assertion below.
            co_return std::get<0>(next);
        }(*listener));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->bot_id, id);
    EXPECT_EQ(entry->level, "info");
    EXPECT_EQ(entry->message, "speaking");
    // The timer callback reuses the page fetched by the main chunk, so one request is expected in
    // total.
    EXPECT_EQ(web.requests().size(), 1u);
    EXPECT_TRUE(on_io(manager_->stop_bot(id)));
}

}  // namespace
