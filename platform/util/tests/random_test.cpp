#include "platform/util/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

using platform::util::random_below;
using platform::util::random_string;

TEST(Random, draws_stay_below_the_bound_and_reach_every_value) {
    EXPECT_EQ(random_below(1), 0u);
    EXPECT_EQ(random_below(0), 0u);

    std::array<int, 7> counts{};
    const int draws = 70000;
    for (int i = 0; i < draws; ++i) {
        const auto v = random_below(counts.size());
        ASSERT_LT(v, counts.size());
        ++counts[v];
    }
    // Expected 10000 each; a 5-sigma band (about +-460) leaves no realistic flake.
    for (const int c : counts) {
        EXPECT_GT(c, 9500);
        EXPECT_LT(c, 10500);
    }

    // A bound just above 2^63 rejects almost half of all raw draws; the result must
    // still be in range (a modulo without rejection would be skewed, not out of range,
    // so this guards the loop's bound rather than its uniformity).
    const std::uint64_t big = (std::uint64_t{1} << 63) + 1;
    for (int i = 0; i < 1000; ++i) ASSERT_LT(random_below(big), big);
}

TEST(Random, strings_use_only_the_alphabet_and_differ) {
    const std::string alphabet = "abc123";
    const auto s = random_string(alphabet, 64);
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
    EXPECT_NE(random_string(alphabet, 64), s);

    std::set<char> seen(s.begin(), s.end());
    for (int i = 0; i < 10; ++i) {
        const auto more = random_string(alphabet, 64);
        seen.insert(more.begin(), more.end());
    }
    EXPECT_EQ(seen.size(), alphabet.size());

    EXPECT_EQ(random_string("", 10), "");
    EXPECT_EQ(random_string(alphabet, 0), "");
}
