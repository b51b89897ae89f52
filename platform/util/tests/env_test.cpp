/*
 * Checks the number parser against its bounds and the environment helpers against real process
 * variables, which the second test sets up itself before reading them.
 */
#include "platform/util/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace platform::util;

TEST(WholeNumber, takes_only_a_bare_number_within_its_bounds) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    // Leading zeros are accepted. 65536 parses but exceeds the bound, whereas 18446744073709551616
    // is 2^64 and already overflows during parsing.
    const std::vector<Case> cases = {
        {"0", 0},
        {"7", 7},
        {"65535", 65535},
        {"007", 7},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1x", std::nullopt},
        {"65536", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_number(c.text, 0, 65535), c.want) << c.text;
    EXPECT_EQ(whole_number("0", 1, 10), std::nullopt);
    // The largest 64-bit value is accepted, so the upper bound is inclusive.
    EXPECT_EQ(whole_number("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
}

TEST(Environment, unset_and_empty_both_read_as_absent) {
    ::setenv("PLATFORM_UTIL_ENV_TEST_SET", "value", 1);
    ::setenv("PLATFORM_UTIL_ENV_TEST_EMPTY", "", 1);
    ::unsetenv("PLATFORM_UTIL_ENV_TEST_UNSET");
    const Environment env = process_environment();
    // The plain lookup keeps an empty variable distinct from an unset one; only non_empty merges
    // the two.
    EXPECT_EQ(env("PLATFORM_UTIL_ENV_TEST_SET"), "value");
    EXPECT_EQ(env("PLATFORM_UTIL_ENV_TEST_EMPTY"), "");
    EXPECT_EQ(env("PLATFORM_UTIL_ENV_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(non_empty(env, "PLATFORM_UTIL_ENV_TEST_SET"), "value");
    EXPECT_EQ(non_empty(env, "PLATFORM_UTIL_ENV_TEST_EMPTY"), std::nullopt);
    EXPECT_EQ(non_empty(env, "PLATFORM_UTIL_ENV_TEST_UNSET"), std::nullopt);
}
