#include <gtest/gtest.h>

#include "bot/src/rate_limiter.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpRateLimiterTest, ten_fetches_fit_in_any_minute_and_an_instant_a_minute_old_no_longer_counts) {
    bot::HttpRateLimiter limiter;
    const auto t0 = Clock::now();
    struct Step {
        Clock::duration at;
        bool accepted;
    };
    const Step steps[] = {
        {0s, true},        {1s, true},        {2s, true}, {3s, true}, {4s, true},   {5s, true},
        {6s, true},        {7s, true},        {8s, true}, {9s, true}, {10s, false},  // the eleventh within the minute
        {59s, false},      {59'999ms, false},  // the first is not yet a minute old; refusals are not recorded
        {60s, true},                           // the first is exactly a minute old: its place is free
        {60'500ms, false}, {61s, true},        // the second has gone too
        {61s, false},      {200s, true},       // after a pause everything has gone
    };
    for (const auto& step : steps) {
        EXPECT_EQ(limiter.check(t0 + step.at), step.accepted)
            << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count() << " ms";
    }
    EXPECT_EQ(limiter.requests.size(), 1u);
}

TEST(HttpRateLimiterTest, a_limit_of_zero_refuses_every_fetch_and_the_default_is_ten_with_nothing_recorded) {
    bot::HttpRateLimiter none{{}, 0};
    EXPECT_FALSE(none.check());
    auto shared = bot::make_rate_limiter();
    auto guard = shared->try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->max_per_minute, 10u);
    EXPECT_TRUE((*guard)->requests.empty());
}

}  // namespace
