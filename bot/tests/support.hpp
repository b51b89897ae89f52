#pragma once
// Shared by the host-object tests: the PostgreSQL server to test against, running a
// coroutine to its end on a harness's io_context, and unique bot ids.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace bot_test {

// The test server's URI; without one the test is skipped, or fails under CI=true.
#define BOT_TEST_REQUIRE_PG(uri)                                                                 \
    const char* uri##_env = std::getenv("TEST_PG_URI");                                          \
    if (uri##_env == nullptr || *uri##_env == '\0') {                                            \
        const char* ci = std::getenv("CI");                                                      \
        if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "TEST_PG_URI is not set"; \
        GTEST_SKIP() << "TEST_PG_URI is not set";                                                \
    }                                                                                            \
    const std::string uri(uri##_env)

// Runs work on io until it ends (at most `limit`), returning its value.
template <class T>
std::optional<T> run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> work,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<T> out;
    bool done = false;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        EXPECT_FALSE(e) << "exception escaped";
        if (!e) out.emplace(std::move(value));
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done) << "did not end in time";
    return out;
}

inline std::string unique_bot_id(std::string_view prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    return std::string(prefix) + "-" + std::to_string(rng());
}

}  // namespace bot_test
