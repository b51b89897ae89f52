/*
 * Compares the JSON text of a LogEntry with exact expected strings, so key order, spacing and
 * escaping all count.
 */
#include <gtest/gtest.h>

#include "bot/src/lua/api/log.hpp"

namespace {

TEST(LogEntryJsonTest, the_json_form_has_the_four_keys_in_order_compact_with_only_the_required_escapes) {
    struct Case {
        std::string message;
        // Holds the message as it should appear in the JSON, with its quotes, because it is pasted
        // between two fixed pieces of the object.
        std::string json_message;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
        {"one\ntwo\tthree\r\x01", R"("one\ntwo\tthree\r\u0001")"},
        {"ü€ 😀 / <b>", R"("ü€ 😀 / <b>")"},
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},  // not UTF-8: U+FFFD keeps the JSON valid
    };
    for (const auto& c : cases) {
        bot::LogEntry entry{"bot-1", "warn", c.message, "2025-01-09 7:04:05.5 +00:00:00"};
        EXPECT_EQ(bot::to_json(entry), R"({"bot_id":"bot-1","level":"warn","message":)" + c.json_message +
                                           R"(,"timestamp":"2025-01-09 7:04:05.5 +00:00:00"})")
            << c.message;
    }
}

}  // namespace
