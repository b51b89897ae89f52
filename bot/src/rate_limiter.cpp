/*
 * Prunes entries that have left the window before counting, so a fetch is judged against the last
 * minute alone.
 */
#include "bot/src/rate_limiter.hpp"

#include <algorithm>

namespace bot {

namespace {
constexpr std::chrono::seconds window{60};
}

bool HttpRateLimiter::check() { return check(std::chrono::steady_clock::now()); }

bool HttpRateLimiter::check(std::chrono::steady_clock::time_point now) {
    const auto cutoff = now - window;
    // An instant exactly one minute old no longer counts.
    std::erase_if(requests, [&](auto at) { return at <= cutoff; });
    // With a limit of 10, ten remaining entries refuse the eleventh, and the list stays at ten.
    if (requests.size() >= max_per_minute) return false;
    requests.push_back(now);
    return true;
}

SharedRateLimiter make_rate_limiter() {
    return std::make_shared<platform::async::Mutex<HttpRateLimiter>>(HttpRateLimiter{{}, http_requests_per_minute});
}

}  // namespace bot
