#pragma once
// A pool of PostgreSQL connections shared by every coroutine of a program.
//
// Connections are made on demand up to `max_size`. An acquirer that finds every
// connection in use waits, first come first served, for at most `acquire_timeout`
// (making a new connection counts against the same limit). A connection comes back
// when its PooledConnection goes away, from whatever thread; one that is broken, or
// left inside a transaction, is closed instead and its place given to the next one.
//
// Pool is a handle: copies share one pool, and every member is safe to call from any
// thread running the io_context. The pool and its connections must not outlive that
// io_context.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/pg/connection.hpp"

namespace platform::pg {

struct PoolOptions {
    std::size_t max_size = 10;
    std::chrono::milliseconds acquire_timeout{5000};
};

namespace detail {
struct PoolState;
}

// A connection taken from a pool; it goes back when this is destroyed.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)),
          connection_(std::move(connection)) {}
    void give_back() noexcept;

    std::shared_ptr<detail::PoolState> pool_;
    std::unique_ptr<Connection> connection_;
};

class Pool {
public:
    static Pool create(boost::asio::any_io_executor executor, std::string conninfo, PoolOptions options = {});

    boost::asio::awaitable<std::expected<PooledConnection, Error>> acquire() const;

    struct Stats {
        std::size_t open;  // made or being made, in use or idle
        std::size_t idle;
        std::size_t waiting;  // acquirers waiting for a connection
    };
    Stats stats() const;

private:
    explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
    boost::asio::awaitable<std::expected<PooledConnection, Error>> acquire_impl() const;
    std::shared_ptr<detail::PoolState> state_;
};

}  // namespace platform::pg
