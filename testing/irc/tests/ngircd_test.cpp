/*
 * Runs two raw IRC clients against an ngircd server and checks that a channel message from one
 * reaches the other, marked with its sender.
 */
#include "testing/irc/fixture.hpp"

namespace {

using testing_support::irc::command_of;
using testing_support::irc::RawClient;
using NgircdServerTest = testing_support::irc::NgircdTest;

TEST_F(NgircdServerTest, two_clients_in_a_channel_see_each_others_messages) {
    auto alice = RawClient::connect(server->host(), server->port());
    auto bob = RawClient::connect(server->host(), server->port());
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(alice->register_as("alice")) << server->output();
    ASSERT_TRUE(bob->register_as("bob"));
    ASSERT_TRUE(alice->join("#room"));
    ASSERT_TRUE(bob->join("#room"));
    ASSERT_TRUE(alice->send_line("PRIVMSG #room :hello bob"));
    // Bob's connection can carry other lines before the message, so the predicate picks it out by
    // its command.
    auto line = bob->wait_for([](std::string_view l) { return command_of(l) == "PRIVMSG"; }, std::chrono::seconds(5));
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(":alice!")) << *line;
    EXPECT_TRUE(line->ends_with(" PRIVMSG #room :hello bob")) << *line;
}

}  // namespace
