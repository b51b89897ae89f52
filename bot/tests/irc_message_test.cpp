/*
 * Checks how IRC messages are turned into wire lines and read back. Fixed tables pin what to_line
 * writes and refuses and what parse accepts, a seeded random test then requires that a line the
 * parser accepts can be written and parsed again to an equal message, and the last test covers the
 * length-limited builders meant for scripts. The rule tying them together is that one message
 * gives one line with one reading, so input that would break it has to fail or lose the offending
 * bytes.
 */
#include <random>

#include <gtest/gtest.h>

#include "bot/src/irc/message.hpp"

using bot::irc::IrcMessage;
using bot::irc::Tag;

namespace {

// A refused message is recorded as a failure without stopping the test. The empty string returned
// then also fails the caller's comparison, so the output shows which case it was.
std::string line_of(const IrcMessage& m) {
    auto line = m.to_line();
    EXPECT_TRUE(line) << line.error().text();
    return line ? *line : std::string();
}

TEST(IrcMessageTest, constructors_write_the_command_and_params_with_the_last_in_trailing_form) {
    struct Case {
        IrcMessage message;
        const char* line;
    };
    // The last parameter gets its colon even when it has no blank, which is why JOIN, PART and
    // NICK show one too. A text that itself starts with ':' therefore ends up with two.
    const Case cases[] = {
        {IrcMessage::privmsg("#chan", "hello world"), "PRIVMSG #chan :hello world\r\n"},
        {IrcMessage::privmsg("nick", ""), "PRIVMSG nick :\r\n"},
        {IrcMessage::privmsg("#chan", ":-) leading colon"), "PRIVMSG #chan ::-) leading colon\r\n"},
        {IrcMessage::join("#chan"), "JOIN :#chan\r\n"},
        {IrcMessage::part("#chan"), "PART :#chan\r\n"},
        {IrcMessage::nick("newnick"), "NICK :newnick\r\n"},
        {IrcMessage::join(""), "JOIN :\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(line_of(c.message), c.line);
    EXPECT_EQ(IrcMessage::part("#chan").params.size(), 1u);
}

TEST(IrcMessageTest, line_breaks_and_nul_never_make_a_second_line_they_are_dropped_from_text_and_refused_elsewhere) {
    // The NUL is appended as a char because a string literal converted to std::string would end at
    // it.
    const std::string nasty = std::string("one\r\nQUIT :bye\rtwo\nthree") + '\0' + "four";
    EXPECT_EQ(line_of(IrcMessage::privmsg("#c", "a\r\nPART #c")), "PRIVMSG #c :aPART #c\r\n");
    // Tag values have escapes for CR, LF and blank, so those survive in escaped form. NUL has none
    // and is dropped, which joins "three" and "four".
    EXPECT_EQ(line_of(IrcMessage{std::vector<Tag>{{"k", nasty}}, {}, "TAGMSG", {"#c"}}),
              "@k=one\\r\\nQUIT\\s:bye\\rtwo\\nthreefour TAGMSG :#c\r\n");
    // Outside the text and the tag values nothing is dropped: a line break in a target, prefix,
    // command or tag key fails the whole message, since removing it would silently name something
    // else.
    const IrcMessage refused[] = {
        IrcMessage::privmsg(nasty, "x"),
        IrcMessage::privmsg("#c\r\nQUIT", "x"),
        IrcMessage{{}, nasty, "PRIVMSG", {"#c", "x"}},
        IrcMessage{{}, {}, "PRIV\r\nMSG", {"#c", "x"}},
        IrcMessage{std::vector<Tag>{{"k\r\n", "v"}}, {}, "PRIVMSG", {"#c", "x"}},
    };
    for (const auto& m : refused) EXPECT_FALSE(m.to_line()) << m.command;
}

TEST(IrcMessageTest, to_line_refuses_what_would_read_back_as_another_message) {
    struct Case {
        IrcMessage message;
        const char* why;
    };
    // The first case would be written as "PRIVMSG #a :x :y", which reads back with the parameters
    // "#a" and "x :y" instead of "#a :x" and "y". The empty tag section is refused because the
    // parser reads "@ PING x" as having no tags at all, so it could not come back equal.
    const Case cases[] = {
        {IrcMessage::privmsg("#a :x", "y"), "middle parameter with a blank"},
        {IrcMessage::privmsg("", "y"), "empty middle parameter"},
        {IrcMessage::privmsg(":x", "y"), "middle parameter starting with ':'"},
        {IrcMessage{{}, {}, "@a", {"b", "c"}}, "command read back as tags"},
        {IrcMessage{{}, {}, ":evil", {"x"}}, "command read back as a prefix"},
        {IrcMessage{{}, {}, "", {"x"}}, "no command"},
        {IrcMessage{{}, {}, "12", {"x"}}, "two digits"},
        {IrcMessage{{}, "", "PING", {"x"}}, "empty prefix"},
        {IrcMessage{{}, "a b", "PING", {"x"}}, "prefix with a blank"},
        {IrcMessage{std::vector<Tag>{}, {}, "PING", {"x"}}, "empty tag section"},
        {IrcMessage{std::vector<Tag>{{"", "v"}}, {}, "PING", {"x"}}, "empty tag key"},
        {IrcMessage{std::vector<Tag>{{"a=b", "v"}}, {}, "PING", {"x"}}, "tag key with '='"},
        {IrcMessage{std::vector<Tag>{{"a;b", ""}}, {}, "PING", {"x"}}, "tag key with ';'"},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.message.to_line()) << c.why;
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
        // An empty tag section, and tags without a key, carry nothing.
        {"@ PING x", {{}, {}, "PING", {"x"}}},
        {"@;=v;;a PING x", {std::vector<Tag>{{"a", ""}}, {}, "PING", {"x"}}},
    };
    for (const auto& c : cases) {
        auto parsed = bot::irc::parse(c.line);
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(*parsed, c.expected) << c.line;
    }
    const char* refused[] = {
        "", ":prefix.only \r\n", "@a=b", "@ @a b c", ": PING x", "PRIV;MSG #c :x", "12 x",
    };
    for (const char* line : refused) EXPECT_FALSE(bot::irc::parse(line)) << line;
    // The explicit lengths, 20 and 15, keep the bytes after the NUL in the string; without them
    // the first input would be empty and refused for the wrong reason.
    EXPECT_FALSE(bot::irc::parse(std::string("\0:evil PRIVMSG #c :x", 20)));
    EXPECT_FALSE(bot::irc::parse(std::string("PRIVMSG #c :a\0b", 15)));
    // A CR LF at the end of a line is accepted, as in the table above, but a lone CR inside it is
    // not.
    EXPECT_FALSE(bot::irc::parse("PRIVMSG #c :a\rb"));
}

TEST(IrcMessageTest, a_written_message_parses_back_unchanged) {
    // The tag value holds a semicolon, a blank and a backslash, each of which must be escaped on
    // writing and restored on reading.
    IrcMessage m{std::vector<Tag>{{"label", "a;b c\\d"}}, "me!u@h", "PRIVMSG", {"#c", "text with : and  blanks"}};
    EXPECT_EQ(bot::irc::parse(line_of(m)), m);
}

// Lines drawn from the characters that carry structure, plus plain ones: whatever
// the parser accepts, to_line writes back into a line that parses to the same message.
TEST(IrcMessageTest, every_parsed_line_survives_a_round_trip_through_to_line) {
    // The last two bytes form one UTF-8 character but are drawn separately, so lines with half a
    // character are tried as well.
    const std::string alphabet = std::string("@:; =\\\r\n") + '\0' + "aZ9#!s\xc3\xa9";
    // Whole tokens are mixed in because single random characters would seldom spell a valid
    // command.
    const char* pieces[] = {"@", ":", " ", ";", "=", "PRIVMSG", "001", "#c", "\\s", "\\", "a=b", "n!u@h", "@a", ":x"};
    // The fixed seed gives the same lines on each run, so a failure can be repeated. Taking
    // remainders of the raw output keeps that true across standard libraries, whose distributions
    // may differ.
    std::mt19937_64 rng(20270101);
    int accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string line;
        // This counts draws, 0 to 23, not bytes: a single draw may add a piece such as "PRIVMSG".
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) {
            if (rng() % 3 == 0)
                line += pieces[rng() % std::size(pieces)];
            else
                line += alphabet[rng() % alphabet.size()];
        }
        auto parsed = bot::irc::parse(line);
        if (!parsed) continue;
        ++accepted;
        auto written = parsed->to_line();
        ASSERT_TRUE(written) << "refused what it parsed: " << testing::PrintToString(line);
        auto again = bot::irc::parse(*written);
        ASSERT_TRUE(again) << testing::PrintToString(*written);
        // Messages are compared, not text, because the written line may differ from the input:
        // "JOIN #c" comes back as "JOIN :#c".
        ASSERT_EQ(*again, *parsed) << testing::PrintToString(line) << " -> " << testing::PrintToString(*written);
    }
    // Without this lower bound a parser that refused everything would pass the loop.
    EXPECT_GT(accepted, 1000);  // the generator reaches the parser's accepting paths
}

TEST(IrcMessageTest, script_messages_fit_one_line_cut_at_a_character_and_refuse_names_that_cannot_be_one_parameter) {
    // "PRIVMSG #c :" + text + CR LF: 498 bytes of room.
    const std::string euro = "\xe2\x82\xac";  // three bytes
    std::string text;
    while (text.size() < 600) text += euro;
    auto m = bot::irc::privmsg_line("#c", text);
    ASSERT_TRUE(m);
    // 498 bytes hold exactly 166 of these characters, so the cut falls on a boundary here. Limits
    // that land inside a character are tried with cut_to_fit below.
    EXPECT_EQ(m->params[1].size(), 498u - 498u % 3);  // never half a character
    EXPECT_LE(line_of(*m).size(), bot::irc::max_line_bytes);
    auto exact = bot::irc::privmsg_line("#c", std::string(498, 'x'));
    ASSERT_TRUE(exact);
    EXPECT_EQ(line_of(*exact).size(), 512u);
    // The builder itself removes the line break, so the params already hold the cleaned text
    // before to_line is called.
    auto clean = bot::irc::privmsg_line("#c", "a\r\nb");
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->params[1], "ab");

    // A limit of 4 would keep two of the euro sign's three bytes, so the whole character goes and
    // two bytes remain. A limit of 5 just holds it.
    EXPECT_EQ(bot::irc::cut_to_fit("ab\xe2\x82\xac", 4), "ab");
    EXPECT_EQ(bot::irc::cut_to_fit("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
    EXPECT_EQ(bot::irc::cut_to_fit("\x80\x80\x80\x80\x80", 4), "\x80\x80\x80\x80");  // not UTF-8: cut where it falls

    // The builders are stricter than to_line for JOIN, PART and NICK: a name in trailing form
    // could carry a blank or be empty, as JOIN does in the first test, yet it is refused here.
    for (const char* bad : {"", "#a :x", "#a b", ":x", "#a\r\n"}) {
        EXPECT_FALSE(bot::irc::privmsg_line(bad, "y")) << bad;
        EXPECT_FALSE(bot::irc::join_line(bad)) << bad;
        EXPECT_FALSE(bot::irc::part_line(bad)) << bad;
        EXPECT_FALSE(bot::irc::nick_line(bad)) << bad;
    }
    // "PRIVMSG " takes 8 bytes, the target 500, " :" 2 and CR LF 2, which makes 512 and leaves no
    // room for even one byte of text.
    EXPECT_FALSE(bot::irc::privmsg_line(std::string(500, 'c'), "y"));
    // A name that is too long is refused and not cut, since a shortened one would mean another
    // channel.
    EXPECT_FALSE(bot::irc::join_line("#" + std::string(510, 'c')));
    EXPECT_TRUE(bot::irc::join_line("#" + std::string(503, 'c')));  // JOIN :<504> CR LF = 512
}

}  // namespace
