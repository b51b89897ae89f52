#pragma once
// Shared by the PostgreSQL tests: the server to test against, and running a coroutine
// to its end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::pg::testing_support {

// A failed check inside a coroutine, where gtest's ASSERT_* (a plain return) cannot be used.
#define CO_ASSERT(cond)                              \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    } else                                           \
        (void)0

// `result` is a std::expected; shows the error's text on failure.
#define CO_ASSERT_OK(result)                                              \
    if (!(result)) {                                                      \
        ADD_FAILURE() << #result " failed: " << (result).error().message; \
        co_return;                                                        \
    } else                                                                \
        (void)0

class PgTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* uri = std::getenv("TEST_PG_URI");
        if (uri == nullptr || *uri == '\0') {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "TEST_PG_URI is not set";
            GTEST_SKIP() << "TEST_PG_URI is not set";
        }
        uri_ = uri;
    }

    // The test server's URI with one part replaced, e.g. the password.
    std::string uri_with(std::string_view from, std::string_view to) const {
        std::string out = uri_;
        auto at = out.find(from);
        if (at != std::string::npos) out.replace(at, from.size(), to);
        return out;
    }

    // Runs `work` on io_ until it ends; an exception escaping it fails the test.
    void run(boost::asio::awaitable<void> work) {
        std::exception_ptr escaped;
        boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) { escaped = e; });
        io_.restart();
        io_.run();
        if (escaped) {
            try {
                std::rethrow_exception(escaped);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "exception escaped: " << e.what();
            }
        }
    }

    std::string uri_;
    boost::asio::io_context io_;
};

}  // namespace platform::pg::testing_support
