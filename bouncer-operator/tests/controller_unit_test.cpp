#include <gtest/gtest.h>

#include "bouncer-operator/src/controller.hpp"

namespace bouncer {
namespace {

namespace json = boost::json;
using namespace std::chrono;

TEST(PasswordFromSecret, string_data_wins_then_data_is_decoded_lossily_and_kept_exactly) {
    struct Case {
        const char* secret;
        std::string password;
    };
    const Case cases[] = {
        // "ZGF0YQ==" is "data".
        {R"({"stringData": {"password": "text"}, "data": {"password": "ZGF0YQ=="}})", "text"},
        {R"({"data": {"password": "ZGF0YQ=="}})", "data"},
        // 0x61 0xFF 0x62: the bad byte becomes U+FFFD.
        {R"({"data": {"password": "Yf9i"}})",
         "a\xEF\xBF\xBD"
         "b"},
        {R"({"data": {"password": ""}})", ""},
        // "pw\n": a trailing line break is no whitespace to trim.
        {R"({"data": {"password": "cHcK"}})", "pw\n"},
        {R"({"stringData": {"password": ""}, "data": {"password": "ZGF0YQ=="}})", ""},
    };
    for (const auto& c : cases) {
        auto password = password_from_secret(json::parse(c.secret).as_object());
        ASSERT_TRUE(password) << c.secret << ": " << password.error().text();
        EXPECT_EQ(*password, c.password) << c.secret;
    }
}

TEST(PasswordFromSecret, a_secret_without_the_key_is_refused) {
    for (const char* secret : {R"({})", R"({"data": {"uri": "eA=="}})", R"({"stringData": {"other": "x"}})"}) {
        auto password = password_from_secret(json::parse(secret).as_object());
        ASSERT_FALSE(password) << secret;
        EXPECT_TRUE(password.error().is<Error::MissingField>());
        EXPECT_EQ(password.error().text(), "invalid input: password key not found in existing db secret");
    }
}

TEST(ReadyStatus, one_condition_chosen_by_the_flag_with_the_generation_and_the_time) {
    SojuBouncer b;
    b.metadata.generation = 7;
    auto at = sys_days{2025y / June / 1} + 8h + 30min + 15s + 250ms;
    auto ready = ready_status(b, true, "all resources applied", at);
    ASSERT_EQ(ready.conditions.size(), 1u);
    const auto& c = ready.conditions[0];
    EXPECT_EQ(c.type_, "Ready");
    EXPECT_EQ(c.status, "True");
    EXPECT_EQ(c.reason, "Reconciled");
    EXPECT_EQ(c.message, "all resources applied");
    EXPECT_EQ(c.last_transition_time, "2025-06-01T08:30:15.250+00:00");
    EXPECT_EQ(ready.observed_generation, 7);

    b.metadata.generation.reset();
    auto failed = ready_status(b, false, "database error: x", sys_days{2025y / June / 1} + 8h);
    EXPECT_EQ(failed.conditions[0].status, "False");
    EXPECT_EQ(failed.conditions[0].reason, "Error");
    EXPECT_EQ(failed.conditions[0].message, "database error: x");
    EXPECT_EQ(failed.conditions[0].last_transition_time, "2025-06-01T08:00:00+00:00");
    EXPECT_FALSE(failed.observed_generation);
}

// libpq's connection failures span lines, a tab before the hint; kubectl shows one.
TEST(ReadyStatus, a_multi_line_message_is_joined_into_one_line) {
    SojuBouncer b;
    const std::string libpq =
        "database error: connection to server at \"db\" (10.0.0.1), port 5432 failed: Connection refused\n"
        "\tIs the server running on that host and accepting TCP/IP connections?";
    auto failed = ready_status(b, false, libpq, sys_days{2025y / June / 1});
    EXPECT_EQ(failed.conditions[0].message,
              "database error: connection to server at \"db\" (10.0.0.1), port 5432 failed: Connection refused "
              "Is the server running on that host and accepting TCP/IP connections?");
    EXPECT_EQ(one_line("a\r\n\n b\n"), "a b");
}

}  // namespace
}  // namespace bouncer
