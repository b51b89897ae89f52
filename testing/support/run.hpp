// Running a coroutine to its end from a plain test body.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace testing_support {

namespace detail {

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
}

}  // namespace detail

// Runs `work` on `io` and gives its result; an exception escaping it is rethrown.
// The context runs only until this work is done, not until it is idle: a listening
// server keeps the context busy for ever.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> out;
    boost::asio::co_spawn(io, detail::store_into(std::move(work), &out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    while (!out && io.run_one() > 0) {
    }
    return std::move(*out);
}

// Runs `work` on `io` until the context is idle, so what the work left behind (a
// connection closing, a handle going back to its pool) has happened too.
template <class T>
T run_until_idle(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

}  // namespace testing_support
