#pragma once
// GoogleTest fixture that starts one ngircd per test. Without the server the test
// is skipped, except under CI=true, where a missing peer is a failure.

#include <cstdlib>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/irc/ngircd.hpp"

namespace testing_support::irc {

class NgircdTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* ci = std::getenv("CI");
        const bool in_ci = ci && std::string_view(ci) == "true";
        if (!NgircdServer::available()) {
            if (in_ci) FAIL() << ngircd_binary << " is missing (CI=true: a missing test peer fails)";
            GTEST_SKIP() << ngircd_binary << " is missing";
        }
        auto started = NgircdServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }

    std::unique_ptr<NgircdServer> server;
};

}  // namespace testing_support::irc
