#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

namespace platform::async::test {

// Runs one coroutine to completion on a fresh single-threaded io_context and
// rethrows what escaped it, so assertion failures inside the coroutine surface.
template <class Fn>
void run(Fn fn) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, fn(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::async::test
