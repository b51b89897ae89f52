#include <gtest/gtest.h>

#include "bot/src/irc/message.hpp"

using bot::irc::IrcMessage;
using bot::irc::Tag;

namespace {

TEST(IrcMessageTest, constructors_write_the_command_and_params_with_the_last_in_trailing_form) {
    struct Case {
        IrcMessage message;
        const char* line;
    };
    const Case cases[] = {
        {IrcMessage::privmsg("#chan", "hello world"), "PRIVMSG #chan :hello world\r\n"},
        {IrcMessage::privmsg("nick", ""), "PRIVMSG nick :\r\n"},
        {IrcMessage::privmsg("#chan", ":-) leading colon"), "PRIVMSG #chan ::-) leading colon\r\n"},
        {IrcMessage::join("#chan"), "JOIN :#chan\r\n"},
        {IrcMessage::part("#chan"), "PART :#chan\r\n"},
        {IrcMessage::nick("newnick"), "NICK :newnick\r\n"},
        {IrcMessage::join(""), "JOIN :\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.to_line(), c.line);
    EXPECT_EQ(IrcMessage::part("#chan").params.size(), 1u);
}

TEST(IrcMessageTest, line_breaks_and_nul_in_any_part_never_make_a_second_line) {
    const std::string nasty = std::string("one\r\nQUIT :bye\rtwo\nthree") + '\0' + "four";
    const IrcMessage messages[] = {
        IrcMessage::privmsg(nasty, nasty), IrcMessage::join(nasty), IrcMessage::part(nasty), IrcMessage::nick(nasty),
        IrcMessage{std::vector<Tag>{{"k\r\n", nasty}}, nasty, nasty, {nasty}},
    };
    for (const auto& m : messages) {
        const std::string line = m.to_line();
        EXPECT_EQ(line.find('\r'), line.size() - 2) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    }
    EXPECT_EQ(IrcMessage::privmsg("#c", "a\r\nPART #c").to_line(), "PRIVMSG #c :aPART #c\r\n");
}

TEST(IrcMessageTest, parser_reads_tags_prefix_command_and_params) {
    struct Case {
        const char* line;
        IrcMessage expected;
    };
    const Case cases[] = {
        {"PING :irc.test\r\n", {{}, {}, "PING", {"irc.test"}}},
        {":irc.test 001 bot :Welcome to the net\r\n", {{}, "irc.test", "001", {"bot", "Welcome to the net"}}},
        {":n!u@h PRIVMSG #c :hi  there \r\n", {{}, "n!u@h", "PRIVMSG", {"#c", "hi  there "}}},
        {":n!u@h JOIN #c", {{}, "n!u@h", "JOIN", {"#c"}}},
        {"MODE #c +o  nick", {{}, {}, "MODE", {"#c", "+o", "nick"}}},
        {"PRIVMSG #c ::)", {{}, {}, "PRIVMSG", {"#c", ":)"}}},
        {"PRIVMSG #c :", {{}, {}, "PRIVMSG", {"#c", ""}}},
        {"@time=2025-01-01T00:00:00Z;msg=a\\sb\\:c\\\\d\\r\\ne;flag :n PRIVMSG #c :x",
         {std::vector<Tag>{{"time", "2025-01-01T00:00:00Z"}, {"msg", "a b;c\\d\r\ne"}, {"flag", ""}},
          "n",
          "PRIVMSG",
          {"#c", "x"}}},
    };
    for (const auto& c : cases) {
        auto parsed = bot::irc::parse(c.line);
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(*parsed, c.expected) << c.line;
    }
    EXPECT_FALSE(bot::irc::parse(""));
    EXPECT_FALSE(bot::irc::parse(":prefix.only \r\n"));
    EXPECT_FALSE(bot::irc::parse("@a=b"));
}

TEST(IrcMessageTest, a_written_message_parses_back_unchanged) {
    IrcMessage m{std::vector<Tag>{{"label", "a;b c\\d"}}, "me!u@h", "PRIVMSG", {"#c", "text with : and  blanks"}};
    EXPECT_EQ(bot::irc::parse(m.to_line()), m);
}

}  // namespace
