#pragma once
// A clock for session stores that a test moves by hand.

#include <chrono>
#include <memory>

#include "platform/web/session.hpp"

namespace platform::web::test_support {

struct FakeClock {
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1'800'000'000));
    Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::seconds by) const { *now += by; }
};

}  // namespace platform::web::test_support
