#pragma once

// What the operator's tests share: running a coroutine to its end, and the test peers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace bouncer::test {

// Runs `work` on `io` until it ends and gives its result; an exception escaping it, or a
// coroutine that never ends, fails the test (gtest reports the thrown error).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr escaped;
    // The result is kept from inside: co_spawn's own handler wants a default-constructible T.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(work)); },
        [&](std::exception_ptr e) { escaped = e; });
    io.restart();
    io.run();
    if (escaped) std::rethrow_exception(escaped);
    if (!result) throw std::runtime_error("the coroutine did not finish");
    return std::move(*result);
}

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// The administrator the operator's tenant work runs as: a role with CREATEDB and
// CREATEROLE and nothing more, as a managed PostgreSQL service gives. Empty when there
// is none.
inline std::string pg_uri() {
    const char* uri = std::getenv("TEST_PG_ADMIN_URI");
    return uri ? uri : "";
}

// The same server's superuser, for fixtures that stand for what others did on the server
// (a role made by hand, a restore from a backup).
inline std::string pg_superuser_uri() {
    const char* uri = std::getenv("TEST_PG_URI");
    return uri ? uri : "";
}

// In SetUp: skip without a server, or fail under CI, where a missing peer is a fault.
#define BOUNCER_REQUIRE_PG()                                                                       \
    do {                                                                                           \
        if (::bouncer::test::pg_uri().empty() || ::bouncer::test::pg_superuser_uri().empty()) {    \
            if (::bouncer::test::in_ci()) FAIL() << "TEST_PG_URI or TEST_PG_ADMIN_URI is not set"; \
            GTEST_SKIP() << "TEST_PG_URI or TEST_PG_ADMIN_URI is not set";                         \
        }                                                                                          \
    } while (false)

// "host" and "port" of a postgresql:// URI of the form the test scripts make.
struct HostPort {
    std::string host;
    std::uint16_t port = 5432;
};

inline HostPort host_port_of(std::string_view uri) {
    HostPort out;
    auto at = uri.rfind('@');
    auto rest = uri.substr(at == std::string_view::npos ? 0 : at + 1);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos)
        out.port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
    return out;
}

}  // namespace bouncer::test
