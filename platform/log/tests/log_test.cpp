/*
 * Checks the logger at three levels: the pure line formatters, the in-process captures, and the
 * real stderr output with its settings. Formatter and capture tests leave the global settings
 * alone. Tests that change the level, format or environment use the LogSettings fixture, whose
 * teardown puts the defaults back so that later tests start from info and text.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace plog = platform::log;
using plog::Event;
using plog::Level;

namespace {

// Restores the process-wide settings after each test that changes them.
class LogSettings : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves the test body early, so a failing test does not pass its
    // settings on to the next one.
    void TearDown() override {
        ::unsetenv("LOG_LEVEL");
        ::unsetenv("LOG_FORMAT");
        plog::set_level(Level::info);
        plog::set_format(plog::Format::text);
    }
};

}  // namespace

TEST(LogLines, text_quotes_and_escapes_values_only_where_needed) {
    // The byte FF never occurs in valid UTF-8, so it is expected as EF BF BD, the encoding of
    // U+FFFD. That replacement alone does not cause quoting.
    const std::vector<std::pair<Event, std::string>> cases = {
        {{Level::info, "reconciling", {{"name", "a"}, {"namespace", "b"}}}, "INFO reconciling name=a namespace=b"},
        {{Level::warn, "no fields", {}}, "WARN no fields"},
        {{Level::debug, "d", {{"k", "v"}}}, "DEBUG d k=v"},
        {{Level::error, "token exchange failed", {{"error", "bad gateway"}}},
         "ERROR token exchange failed error=\"bad gateway\""},
        {{Level::info, "m", {{"empty", ""}}}, "INFO m empty=\"\""},
        {{Level::info, "m", {{"eq", "a=b"}}}, "INFO m eq=\"a=b\""},
        {{Level::info, "m", {{"q", "say \"hi\""}}}, "INFO m q=\"say \\\"hi\\\"\""},
        {{Level::info, "m", {{"path", "C:\\x"}}}, "INFO m path=\"C:\\\\x\""},
        {{Level::info, "m", {{"ctl", "a\nb\tc\x01"}}}, "INFO m ctl=\"a\\nb\\tc\\u0001\""},
        {{Level::info, "m", {{"utf8", "caf\xC3\xA9"}}}, "INFO m utf8=caf\xC3\xA9"},
        {{Level::info, "m", {{"bad", "a\xFF"}}}, "INFO m bad=a\xEF\xBF\xBD"},
        // A newline in a message must not start a second line.
        {{Level::info, "two\nlines", {}}, "INFO two\\nlines"},
    };
    for (const auto& [event, line] : cases) EXPECT_EQ(plog::text_line(event), line);
}

TEST(LogLines, json_nests_fields_and_escapes_like_json) {
    // The last case holds 0x1f, the highest control character that JSON requires to be escaped,
    // and C0, a byte that is never valid in UTF-8.
    const std::vector<std::pair<Event, std::string>> cases = {
        {{Level::info, "reconciling", {{"name", "a"}, {"namespace", "b"}}},
         R"({"level":"info","message":"reconciling","fields":{"name":"a","namespace":"b"}})"},
        {{Level::error, "boom", {}}, R"({"level":"error","message":"boom"})"},
        // Fields named like the fixed keys stay apart from them.
        {{Level::warn, "m", {{"level", "x"}, {"message", "y"}}},
         R"({"level":"warn","message":"m","fields":{"level":"x","message":"y"}})"},
        {{Level::debug, "q\"\\", {{"ctl", "a\nb\x1f"}, {"utf8", "\xC3\xA9"}, {"bad", "\xC0"}}},
         "{\"level\":\"debug\",\"message\":\"q\\\"\\\\\",\"fields\":{\"ctl\":\"a\\nb\\u001f\","
         "\"utf8\":\"\xC3\xA9\",\"bad\":\"\xEF\xBF\xBD\"}}"},
    };
    for (const auto& [event, line] : cases) EXPECT_EQ(plog::json_line(event), line);
}

TEST(LogCapture, records_every_event_in_order_while_it_lives) {
    // Logged before a capture exists, so it must be missing from the expected list below.
    plog::info("before");
    std::vector<Event> outer_events;
    {
        plog::Capture outer;
        plog::info("reconciling", {{"name", "a"}, {"namespace", "b"}});
        {
            // Nested captures are independent: this one sees only the warning, while the outer one
            // records it as well.
            plog::Capture inner;
            plog::warn("reconcile failed", {{"name", "a"}});
            EXPECT_EQ(inner.events(), (std::vector<Event>{{Level::warn, "reconcile failed", {{"name", "a"}}}}));
        }
        // Below the output level, yet still captured.
        plog::debug("detail");
        // Copied out before clear(), so the comparison at the end still has the events to check.
        outer_events = outer.events();

        // Clearing empties the record but leaves the capture registered.
        outer.clear();
        EXPECT_TRUE(outer.events().empty());
    }
    const std::vector<Event> expected = {
        {Level::info, "reconciling", {{"name", "a"}, {"namespace", "b"}}},
        {Level::warn, "reconcile failed", {{"name", "a"}}},
        {Level::debug, "detail", {}},
    };
    EXPECT_EQ(outer_events, expected);
}

TEST(LogCapture, sees_events_from_every_thread) {
    plog::Capture capture;
    // Gives 8 * 200 = 1600 events. They are logged at debug, below the default level, so they
    // reach the capture without flooding stderr.
    constexpr int threads = 8, per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, since the loop goes on changing it while the workers run.
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                plog::debug("tick", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
        });
    }
    // Joining first makes the count final before the events are read.
    for (auto& w : workers) w.join();

    const auto events = capture.events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(threads * per_thread));
    // Each thread's own events keep their order.
    std::vector<int> next(threads, 0);
    for (const auto& e : events) {
        const int t = std::stoi(e.fields.at(0).second);
        // next[t] holds the i expected next from thread t. Threads may interleave freely, but each
        // must count 0, 1, 2 and so on without gaps or repeats.
        EXPECT_EQ(std::stoi(e.fields.at(1).second), next[t]++);
    }
}

TEST_F(LogSettings, output_goes_to_stderr_filtered_by_level_in_the_chosen_format) {
    ::testing::internal::CaptureStderr();
    // Depends on the starting level being info and the format text.
    plog::info("shown", {{"k", "v"}});
    plog::debug("hidden");
    plog::set_level(Level::debug);
    plog::debug("now shown");
    plog::set_level(Level::error);
    plog::warn("hidden too");
    plog::set_format(plog::Format::json);
    plog::error("failed", {{"name", "a"}});
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Five calls leave three lines: the first debug event falls below info, and the warning falls
    // below error. The format switch affects only the event logged after it.
    EXPECT_EQ(out,
              "INFO shown k=v\n"
              "DEBUG now shown\n"
              R"({"level":"error","message":"failed","fields":{"name":"a"}})"
              "\n");
}

TEST_F(LogSettings, settings_come_from_the_environment) {
    ::setenv("LOG_LEVEL", "WARN", 1);
    ::setenv("LOG_FORMAT", "json", 1);
    // The upper-case "WARN" also shows that values are matched without regard to case.
    ASSERT_TRUE(plog::init_from_env().has_value());
    ::testing::internal::CaptureStderr();
    plog::info("hidden");
    plog::warn("shown");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "{\"level\":\"warn\",\"message\":\"shown\"}\n");

    // Unset or empty means the defaults.
    ::unsetenv("LOG_LEVEL");
    ::setenv("LOG_FORMAT", "", 1);
    // The first half left warn and json active, so this call must actively restore the defaults
    // rather than skip unset variables.
    ASSERT_TRUE(plog::init_from_env().has_value());
    ::testing::internal::CaptureStderr();
    plog::debug("hidden");
    plog::info("shown");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO shown\n");
}

TEST_F(LogSettings, a_malformed_setting_is_one_line_naming_it_and_changes_nothing) {
    ::setenv("LOG_LEVEL", "verbose", 1);
    auto r = plog::init_from_env();
    // Must stop the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "LOG_LEVEL: expected debug, info, warn or error, got \"verbose\"");

    ::setenv("LOG_LEVEL", "debug", 1);
    ::setenv("LOG_FORMAT", "xml", 1);
    // Here the level is valid and only the format is wrong, which tests that the level is not
    // applied on its own.
    r = plog::init_from_env();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "LOG_FORMAT: expected text or json, got \"xml\"");

    ::testing::internal::CaptureStderr();
    // Would appear if the rejected call had stored debug; silence shows the level is still info.
    plog::debug("hidden");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
