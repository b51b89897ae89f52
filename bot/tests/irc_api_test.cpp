#include <gtest/gtest.h>

#include "bot/src/lua/api/irc.hpp"
#include "bot/tests/harness.hpp"

namespace {

using bot::irc::IrcMessage;
using bot_test::ScriptHarness;
using namespace std::chrono_literals;

std::vector<std::string> drain(ScriptHarness& h, platform::async::Receiver<IrcMessage>& rx) {
    std::vector<std::string> lines;
    for (int round = 0; round < 20; ++round) {
        while (auto m = rx.try_recv()) lines.push_back(m->to_line());
        h.io.run_for(5ms);
    }
    return lines;
}

TEST(IrcApiTest, each_call_queues_one_message_or_fails_in_conversion_and_queues_nothing) {
    struct Case {
        const char* script;
        std::vector<std::string> lines;
        std::string error;
    };
    const Case cases[] = {
        {"irc:send('#chan', 'hello there')", {"PRIVMSG #chan :hello there\r\n"}, ""},
        {"irc:send('#chan', '')", {"PRIVMSG #chan :\r\n"}, ""},
        {"irc:send('nick', 42)", {"PRIVMSG nick :42\r\n"}, ""},
        {"irc:join('#chan')", {"JOIN :#chan\r\n"}, ""},
        {"irc:part('#chan')", {"PART :#chan\r\n"}, ""},
        {"irc:nick('newnick')", {"NICK :newnick\r\n"}, ""},
        {"irc:send('', 'x y')", {"PRIVMSG  :x y\r\n"}, ""},
        {"irc:send('#chan')", {}, "bad argument #2 to 'send' (string expected, got no value)"},
        {"irc:send(nil, 'x')", {}, "bad argument #1 to 'send' (string expected, got nil)"},
        {"irc:join()", {}, "bad argument #1 to 'join' (string expected, got no value)"},
        {"irc:part({})", {}, "bad argument #1 to 'part' (string expected, got table)"},
        {"irc:nick(true)", {}, "bad argument #1 to 'nick' (string expected, got boolean)"},
        {"irc.send('#chan', 'x')", {}, "calling 'send' on bad self (host object expected, got string; use ':' to call a method)"},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(8);
        ScriptHarness h({bot::irc_api_installer(tx)});
        h.start(c.script);
        EXPECT_EQ(drain(h, rx), c.lines) << c.script;
        if (c.error.empty()) {
            EXPECT_TRUE(h.reported.empty()) << c.script;
        } else {
            ASSERT_EQ(h.reported.size(), 1u) << c.script;
            EXPECT_EQ(h.reported[0].error, c.error);
        }
    }
}

TEST(IrcApiTest, calls_return_no_values_at_once_while_the_channel_is_full_and_messages_follow_as_room_appears) {
    auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(1);
    ScriptHarness h({bot::irc_api_installer(tx)});
    h.start(R"(
        n = select('#', irc:send('#c', 'one')) + select('#', irc:join('#c'))
          + select('#', irc:part('#c')) + select('#', irc:nick('n2'))
        done = true
    )");
    EXPECT_EQ(h.global("done"), "true");
    EXPECT_EQ(h.global("n"), "0");
    auto lines = drain(h, rx);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"JOIN :#c\r\n", "NICK :n2\r\n", "PART :#c\r\n", "PRIVMSG #c :one\r\n"}));
}

TEST(IrcApiTest, with_the_writer_gone_every_method_still_returns_normally) {
    auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(1);
    { auto gone = std::move(rx); }
    ScriptHarness h({bot::irc_api_installer(tx)});
    h.start("irc:send('#c', 'x'); irc:join('#c'); irc:part('#c'); irc:nick('n'); done = true");
    EXPECT_EQ(h.global("done"), "true");
    EXPECT_TRUE(h.reported.empty());
}

}  // namespace
