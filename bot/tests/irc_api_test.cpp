/*
 * Runs scripts that call the irc object and checks the protocol lines it queues, the errors it
 * raises and the warnings it writes. A bounded channel stands in for the connection: the API is
 * installed over its sending end, and the test reads the other end with drain. Conversion errors
 * arrive in the harness's `reported`, warnings in Warnings. The channel's size sets the case:
 * eight places hold what a script sends, while a single place makes sends wait.
 */
#include <gtest/gtest.h>

#include "bot/src/lua/api/irc.hpp"
#include "bot/tests/harness.hpp"

namespace {

using bot::irc::IrcMessage;
using bot_test::ScriptHarness;
using namespace std::chrono_literals;

std::vector<std::string> drain(ScriptHarness& h, platform::async::Receiver<IrcMessage>& rx) {
    // Each message taken wakes one waiting send: keep going until a few rounds bring nothing.
    std::vector<std::string> lines;
    // A round that brings a message sets idle back to 0, so the loop ends after ten empty rounds
    // in a row, about 50 ms of quiet. After a message, poll runs the handlers that are ready, so
    // that a waiting send can fill the freed place.
    for (int idle = 0; idle < 10;) {
        bool got = false;
        while (auto m = rx.try_recv()) {
            // A message that has no line form shows as "unwritable" and fails the comparison.
            lines.push_back(m->to_line().value_or("unwritable"));
            got = true;
        }
        idle = got ? 0 : idle + 1;
        h.io.run_for(got ? 0ms : 5ms);
        h.io.poll();
    }
    return lines;
}

// The bot's own log as the IRC object writes to it.
struct Warnings {
    // Shared so that the writer, which is handed to the installer, adds to the same vector the
    // test reads.
    std::shared_ptr<std::vector<std::string>> entries = std::make_shared<std::vector<std::string>>();
    bot::WarnWriter writer() {
        return [entries = entries](std::string message) -> boost::asio::awaitable<void> {
            entries->push_back(std::move(message));
            co_return;
        };
    }
};

TEST(IrcApiTest, each_call_queues_one_message_or_fails_in_conversion_and_queues_nothing) {
    // Empty lines mean that nothing may be queued, an empty error that nothing may be reported. In
    // irc.send('#chan', 'x') the dot makes '#chan' the self, hence the last error.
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
        {"irc:send('#chan')", {}, "bad argument #2 to 'send' (string expected, got no value)"},
        {"irc:send(nil, 'x')", {}, "bad argument #1 to 'send' (string expected, got nil)"},
        {"irc:join()", {}, "bad argument #1 to 'join' (string expected, got no value)"},
        {"irc:part({})", {}, "bad argument #1 to 'part' (string expected, got table)"},
        {"irc:nick(true)", {}, "bad argument #1 to 'nick' (string expected, got boolean)"},
        {"irc.send('#chan', 'x')",
         {},
         "calling 'send' on bad self (host object expected, got string; use ':' to call a method)"},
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

TEST(IrcApiTest, a_name_that_cannot_stand_as_one_parameter_sends_nothing_and_warns_once_naming_the_method) {
    struct Case {
        const char* script;
        const char* warning;
    };
    // The doubled backslashes leave \r\n for Lua to turn into real line ends, which count as
    // blanks. The name of 600 letters exceeds the 512 bytes of an IRC line.
    const Case cases[] = {
        {"irc:send('#a :x', 'y')", "irc:send sent nothing: target is empty, holds a blank or starts with ':'"},
        {"irc:send('', 'x y')", "irc:send sent nothing: target is empty, holds a blank or starts with ':'"},
        {"irc:send(':evil', 'x')", "irc:send sent nothing: target is empty, holds a blank or starts with ':'"},
        {"irc:join('#a b')", "irc:join sent nothing: channel is empty, holds a blank or starts with ':'"},
        {"irc:part('')", "irc:part sent nothing: channel is empty, holds a blank or starts with ':'"},
        {"irc:nick('a\\r\\nQUIT')", "irc:nick sent nothing: nickname is empty, holds a blank or starts with ':'"},
        {"irc:join('#' .. ('c'):rep(600))", "irc:join sent nothing: channel is longer than one IRC line can carry"},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(8);
        Warnings warnings;
        ScriptHarness h({bot::irc_api_installer(tx, warnings.writer())});
        h.start(std::string(c.script) + "; done = true");
        // The refusal is a warning, not an error, so the script runs on to its last statement.
        EXPECT_EQ(h.global("done"), "true") << c.script;
        EXPECT_TRUE(h.reported.empty()) << c.script;
        EXPECT_TRUE(drain(h, rx).empty()) << c.script;
        EXPECT_EQ(*warnings.entries, std::vector<std::string>{c.warning}) << c.script;
    }
}

TEST(IrcApiTest, a_text_longer_than_a_line_is_cut_to_fit_before_it_is_queued) {
    auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(8);
    ScriptHarness h({bot::irc_api_installer(tx)});
    h.start("irc:send('#x', ('\\u{e9}'):rep(4e6))");  // 8 MB of two-byte characters
    auto lines = drain(h, rx);
    ASSERT_EQ(lines.size(), 1u);
    // "PRIVMSG #x :" takes 12 bytes and the line end 2, which leaves 512 - 14 = 498 for the text.
    // The next check makes sure that the cut did not split the last character.
    EXPECT_EQ(lines[0].size(), 512u);  // 498 bytes of room: 249 whole characters
    EXPECT_TRUE(lines[0].ends_with("\xc3\xa9\r\n"));
    EXPECT_EQ(h.runtime->state().memory_account()->host_bytes(), 0u);
}

TEST(IrcApiTest, waiting_sends_count_against_the_memory_limit_and_past_it_are_dropped_with_one_warning_per_burst) {
    auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(1);  // nobody reads: the sends wait
    Warnings warnings;
    bot::RuntimeOptions limits;
    limits.memory_limit_bytes = 1024 * 1024;
    ScriptHarness h({bot::irc_api_installer(tx, warnings.writer())}, limits);
    // Nothing in the loops allocates in the Lua heap, which the waiting sends leave no room for.
    h.start(R"(
        done, again_done = false, false
        local text = ('x'):rep(4e3)
        function again() for i = 1, 5000 do irc:send('#x', text) end; again_done = true end
        for i = 1, 5000 do irc:send('#x', text) end
        done = true
    )");
    // Both flags got a value on the script's first line, so setting them later needs no new slot
    // in the globals table when the heap has no room left.
    EXPECT_EQ(h.global("done"), "true");
    EXPECT_TRUE(h.reported.empty()) << h.reported[0].error;
    const auto& account = *h.runtime->state().memory_account();
    EXPECT_LE(account.heap_bytes() + account.host_bytes(), limits.memory_limit_bytes);
    EXPECT_GT(account.host_bytes(), limits.memory_limit_bytes / 2);  // the waiting sends hold most of it
    // Fewer than 500 of the 5000 sends find room, so thousands are dropped under this single
    // warning.
    EXPECT_EQ(*warnings.entries, std::vector<std::string>{std::string(bot::irc_dropped_warning)});

    // Drained, every reservation is given back, and a message queued after a drop ends
    // the burst: the next drop warns again.
    const auto lines = drain(h, rx);
    // Each waiting send holds some 4 KiB (its line and its task): a few hundred fit in 1 MiB.
    EXPECT_GT(lines.size(), 100u);
    EXPECT_LT(lines.size(), 500u);
    EXPECT_EQ(account.host_bytes(), 0u);
    h.fire("again");
    ASSERT_TRUE(h.run_until_set("again_done"));
    // One warning from each burst: the first sends after the drain find room and so end the first
    // burst.
    EXPECT_EQ(warnings.entries->size(), 2u);
}

TEST(IrcApiTest, calls_return_no_values_at_once_while_the_channel_is_full_and_messages_follow_as_room_appears) {
    // One place for four messages, and nobody reads until the script is done. select('#', ...)
    // counts returned values, so a sum of 0 means that none of the four calls returned anything,
    // not even nil.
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
    // Sorted because the order in which waiting sends get their place is not part of the check.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"JOIN :#c\r\n", "NICK :n2\r\n", "PART :#c\r\n", "PRIVMSG #c :one\r\n"}));
}

TEST(IrcApiTest, with_the_writer_gone_every_method_still_returns_normally) {
    auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(1);
    { auto gone = std::move(rx); }
    // The receiver was moved into the block above and destroyed at its end, so these sends meet a
    // channel with no reader.
    ScriptHarness h({bot::irc_api_installer(tx)});
    h.start("irc:send('#c', 'x'); irc:join('#c'); irc:part('#c'); irc:nick('n'); done = true");
    EXPECT_EQ(h.global("done"), "true");
    EXPECT_TRUE(h.reported.empty());
}

}  // namespace
