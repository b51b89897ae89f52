#pragma once
// Sliding-window limit on scripts' HTTP fetches: at most max_per_minute accepted
// fetches within any 60 seconds of the monotonic clock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/async/mutex.hpp"

namespace bot {

inline constexpr std::size_t http_requests_per_minute = 10;

struct HttpRateLimiter {
    // Instants of the accepted fetches that still count, oldest first.
    std::vector<std::chrono::steady_clock::time_point> requests;
    std::size_t max_per_minute = http_requests_per_minute;

    // True lets one more fetch go ahead and counts it; false refuses it. A refused
    // fetch is not recorded, so a script that retries gets through once the oldest
    // accepted fetch is a minute old.
    bool check();
    bool check(std::chrono::steady_clock::time_point now);
};

// The limiter behind the asynchronous mutex; every copy of the handle shares one budget.
using SharedRateLimiter = std::shared_ptr<platform::async::Mutex<HttpRateLimiter>>;

// An empty limiter allowing http_requests_per_minute.
SharedRateLimiter make_rate_limiter();

}  // namespace bot
