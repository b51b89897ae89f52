/*
 * Runs bot scripts through BotManager against a real IRC server and judges them by what a second
 * client in the same channel sees. A test first connects that watcher, then starts the bot, and
 * finally compares the lines relayed from the bot with an exact list. The order matters: a watcher
 * that joins late would miss the bot's JOIN and its first messages. The fixture's server member
 * supplies the addresses for both sides, so tests that need another server replace it before
 * connecting anyone. The last test has no watcher and reads captured log events instead.
 */
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bot/src/manager.hpp"
#include "bot/tests/irc_fixture.hpp"
#include "platform/log/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::irc::command_of;
using testing_support::irc::RawClient;

constexpr const char* bot_nick = "luabot";

// The server prefixes relayed lines with ":nick!user@host". Including the "!" keeps a longer
// nickname such as luabot2 from matching.
bool from_bot(std::string_view line) { return line.starts_with(std::string(":") + bot_nick + "!"); }

// The line without its prefix: what the server relays of the bot's command.
std::string_view relayed(std::string_view line) { return line.substr(line.find(' ') + 1); }

class BotIrcTest : public bot_test::ManagerOnIrcTest {
protected:
    // Uses EXPECT because GoogleTest's fatal assertions can only return from void functions, and
    // this one returns the client.
    RawClient watcher(const char* channel) {
        auto client = RawClient::connect(server->host(), server->port());
        EXPECT_TRUE(client);
        EXPECT_TRUE(client->register_as("watcher"));
        EXPECT_TRUE(client->join(channel));
        return std::move(*client);
    }

    using Adjust = std::function<void(bot::BotConfig&, bot::ManagerOptions&)>;

    // Starts the bot as "bot-1", the id that send_via_handle and the stop_bot calls rely on.
    void start_bot(const std::string& script, const Adjust& adjust = {}) {
        bot::ManagerOptions options;
        bot::BotConfig config{"bot-1", script, {}};
        config.irc.server = server->host();
        config.irc.port = server->port();
        config.irc.nickname = bot_nick;
        // Runs after the defaults are set and before the manager takes the options, so a test can
        // override either structure.
        if (adjust) adjust(config, options);
        auto ex = io_.get_executor();
        // None of the scripts here uses kv or http; the pool and client are needed only to
        // construct the manager.
        manager_ = std::make_unique<bot::BotManager>(
            ex, platform::pg::Pool::create(ex, "postgresql://unused@127.0.0.1:1/unused"),
            platform::http::Client::create(ex).value(), options);
        auto started = on_io(manager_->start_bot(std::move(config)));
        ASSERT_TRUE(started) << started.error().message;
    }

    // Puts a (target, text) pair on the bot's msg_tx.
    void send_via_handle(std::string target, std::string text) {
        on_io([](bot::BotManager& m, std::string target, std::string text) -> asio::awaitable<void> {
            std::optional<platform::async::Sender<std::pair<std::string, std::string>>> tx;
            {
                // The inner block ends the read access to the bot map before the send is awaited,
                // so a send that has to wait does not hold the map meanwhile. The sender is kept
                // in the optional to outlive that block.
                auto bots = co_await m.bots.read();
                tx.emplace(bots->at("bot-1").msg_tx);
            }
            (void)co_await tx->send({std::move(target), std::move(text)});
        }(*manager_, std::move(target), std::move(text)));
    }

    // Every line the watcher sees from the bot until one relays `last`, then a little longer.
    std::vector<std::string> bot_lines_until(RawClient& client, std::string_view last) {
        // Compares the whole relayed command, so a line that merely contains the expected text
        // does not end the wait.
        auto found = client.wait_for([&](std::string_view l) { return from_bot(l) && relayed(l) == last; }, 10s);
        EXPECT_TRUE(found) << "never saw: " << last;
        // The predicate never matches, so this just keeps reading for 300 ms. Extra lines sent
        // after the last expected one then end up in the result and break the exact comparison.
        client.wait_for([](std::string_view) { return false; }, 300ms);
        std::vector<std::string> lines;
        for (const auto& l : client.seen())
            if (from_bot(l)) lines.emplace_back(relayed(l));
        return lines;
    }
};

TEST_F(BotIrcTest, bot_script_joins_a_channel_and_another_client_receives_exactly_its_privmsg) {
    RawClient client = watcher("#room");
    start_bot("irc:join('#room'); irc:send('#room', 'hello from lua')");
    auto lines = bot_lines_until(client, "PRIVMSG #room :hello from lua");
    // Equality covers order and count as well: the JOIN comes first, and nothing else from the bot
    // may appear.
    EXPECT_EQ(lines, (std::vector<std::string>{"JOIN :#room", "PRIVMSG #room :hello from lua"}));

    // The handle's message channel reaches the same connection.
    send_via_handle("#room", "via the handle");
    // The predicate would also match the earlier "hello from lua", so this relies on wait_for
    // continuing after the lines it has already consumed.
    auto via = client.wait_for([](std::string_view l) { return from_bot(l) && command_of(l) == "PRIVMSG"; }, 10s);
    ASSERT_TRUE(via);
    EXPECT_EQ(relayed(*via), "PRIVMSG #room :via the handle");

    EXPECT_TRUE(on_io(manager_->stop_bot("bot-1")));
    // The server relays a QUIT to the other channel members when a client's connection ends, which
    // makes the disconnect visible from outside.
    auto quit = client.wait_for([](std::string_view l) { return from_bot(l) && command_of(l) == "QUIT"; }, 10s);
    EXPECT_TRUE(quit) << "the bot's connection did not close";
    // The first stop already removed the bot, so a second one finds nothing to stop and returns
    // false.
    EXPECT_FALSE(on_io(manager_->stop_bot("bot-1")));
}

TEST_F(BotIrcTest, text_with_an_embedded_cr_lf_arrives_as_one_message_and_no_second_command_reaches_the_server) {
    RawClient client = watcher("#room");
    // In the raw string the backslashes reach Lua untouched, and Lua's own escapes turn them into
    // real CR and LF characters.
    start_bot(R"(
        irc:join('#room')
        irc:send('#room', 'one\r\nPART #room\r\nPRIVMSG #room :injected')
        irc:send('#room', 'marker')
    )");
    auto lines = bot_lines_until(client, "PRIVMSG #room :marker");
    // Both CR LF pairs are dropped and the pieces run together, so "one", "PART #room" and the
    // rest form one message. Had a line break survived, a separate PART or PRIVMSG would show up
    // in this list.
    EXPECT_EQ(lines, (std::vector<std::string>{"JOIN :#room", "PRIVMSG #room :onePART #roomPRIVMSG #room :injected",
                                               "PRIVMSG #room :marker"}));
}

TEST_F(BotIrcTest, after_a_drop_the_bot_reconnects_rejoins_and_writes_what_was_queued_meanwhile) {
    RawClient first = watcher("#room");
    start_bot("irc:send('#room', 'before the drop')", [](bot::BotConfig& config, bot::ManagerOptions& options) {
        // The script never joins by itself; listing the channel in the configuration is what
        // brings the bot back into it after a reconnect.
        config.irc.channels = {"#room"};
        options.connection.initial_backoff = 2500ms;  // leaves the watcher time to be back in the channel first
    });
    bot_lines_until(first, "PRIVMSG #room :before the drop");

    // Read before the server is destroyed; the new one has to listen on the same port, since the
    // bot's configuration still points there.
    const auto port = server->port();
    server.reset();
    // Sent while no server is running, so the text can only arrive over the next connection.
    send_via_handle("#room", "queued while down");
    auto restarted = testing_support::irc::NgircdServer::start({.port = port});
    ASSERT_TRUE(restarted) << restarted.error();
    server = std::move(*restarted);

    // The first watcher's connection went down with the old server. A new client also starts with
    // no seen lines, so the JOIN below must come from the reconnect, and "before the drop" would
    // show if it were sent again.
    RawClient second = watcher("#room");
    auto lines = bot_lines_until(second, "PRIVMSG #room :queued while down");
    EXPECT_EQ(lines, (std::vector<std::string>{"JOIN :#room", "PRIVMSG #room :queued while down"}));
}

TEST_F(BotIrcTest, over_tls_the_bot_verifies_the_server_certificate_and_its_messages_go_through) {
    auto tls_server = testing_support::irc::NgircdServer::start({.tls = true});
    ASSERT_TRUE(tls_server) << tls_server.error();
    // Replaces the fixture's server before the watcher and the bot read their ports from it. The
    // watcher uses the plain port and the bot the TLS one, both on the same server.
    server = std::move(*tls_server);
    RawClient client = watcher("#room");
    start_bot("irc:join('#room'); irc:send('#room', 'over tls')",
              [this](bot::BotConfig& config, bot::ManagerOptions& options) {
                  config.irc.tls = true;
                  config.irc.server = "localhost";  // the name in the certificate
                  config.irc.port = server->tls_port();
                  // Makes the test server's own CA the one the bot verifies against, without which
                  // the handshake would be refused as in the next test.
                  options.connection.ca_file = server->ca_file();
              });
    auto lines = bot_lines_until(client, "PRIVMSG #room :over tls");
    EXPECT_EQ(lines, (std::vector<std::string>{"JOIN :#room", "PRIVMSG #room :over tls"}));
}

TEST_F(BotIrcTest, over_tls_the_bot_refuses_a_server_whose_certificate_it_cannot_verify) {
    auto tls_server = testing_support::irc::NgircdServer::start({.tls = true});
    ASSERT_TRUE(tls_server) << tls_server.error();
    server = std::move(*tls_server);
    // Has to exist before the bot starts, or the first failed connection could be logged unseen.
    platform::log::Capture capture;
    // Starting is still expected to succeed: a failed connection is not an error of start_bot but
    // appears later in the log.
    start_bot("irc:send('watcher', 'must not arrive')", [this](bot::BotConfig& config, bot::ManagerOptions&) {
        config.irc.tls = true;  // the throwaway CA is not among the system's roots
        config.irc.server = "localhost";
        config.irc.port = server->tls_port();
    });
    std::string error;
    // Polls for up to 100 times 50 ms, about five seconds, and stops at the first error found.
    for (int i = 0; i < 100 && error.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        for (const auto& event : capture.events())
            for (const auto& [key, value] : event.fields)
                if (event.message == "irc connection lost" && key == "error") error = value;
    }
    // Checking both parts rules out other failures, such as a refused connection, that would also
    // keep the message from arriving.
    EXPECT_NE(error.find("tls handshake"), std::string::npos) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

}  // namespace
