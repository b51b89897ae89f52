#include "platform/pg/pool.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::pg {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view cancelled_text = "database operation cancelled";

Error timeout_error(std::chrono::milliseconds timeout) {
    return Error{"timed out waiting for a database connection after " + std::to_string(timeout.count()) + " ms"};
}

}  // namespace

namespace detail {

// An acquirer waiting for its turn. Whoever gives it its turn fills `granted` (and
// `connection`, unless what it gets is a free place to connect in) under the pool's
// lock, then wakes it through `signal`, which is safe to use from any thread.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : signal(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    bool granted = false;
    std::unique_ptr<Connection> connection;
};

struct PoolState {
    PoolState(asio::any_io_executor ex, std::string info, PoolOptions opts)
        : executor(std::move(ex)), conninfo(std::move(info)), options(opts) {}

    const asio::any_io_executor executor;
    const std::string conninfo;
    const PoolOptions options;

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
    std::size_t open = 0;  // counted against max_size: idle, in use, being connected
    std::deque<std::shared_ptr<Waiter>> waiters;

    // Takes back a connection, or with nullptr a place that a connection held (a
    // dropped connection, a failed or abandoned connect). The first waiter gets it.
    void release(std::unique_ptr<Connection> connection) noexcept {
        if (connection && (connection->is_broken() || connection->in_transaction())) connection.reset();
        std::shared_ptr<Waiter> woken;
        {
            std::lock_guard lock(mutex);
            if (!waiters.empty()) {
                woken = std::move(waiters.front());
                waiters.pop_front();
                woken->granted = true;
                woken->connection = std::move(connection);
            } else if (connection) {
                idle.push_back(std::move(connection));
            } else {
                --open;
            }
        }
        if (woken) woken->signal.try_send(boost::system::error_code{});
        // A dropped connection closes here, outside the lock.
    }
};

}  // namespace detail

namespace {

using detail::PoolState;
using detail::Waiter;

// Holds a place counted in `open` until it is turned into a PooledConnection; a
// connect that fails or is abandoned passes the place on.
class PlaceGuard {
public:
    explicit PlaceGuard(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
    ~PlaceGuard() {
        if (state_) state_->release(nullptr);
    }
    PlaceGuard(const PlaceGuard&) = delete;
    PlaceGuard& operator=(const PlaceGuard&) = delete;
    void dismiss() { state_.reset(); }

private:
    std::shared_ptr<PoolState> state_;
};

// Takes a waiter out of the queue when its acquirer gives up, and passes on whatever
// was granted to it and not taken.
class WaiterGuard {
public:
    WaiterGuard(std::shared_ptr<PoolState> state, std::shared_ptr<Waiter> waiter)
        : state_(std::move(state)), waiter_(std::move(waiter)) {}
    ~WaiterGuard() {
        std::unique_ptr<Connection> unclaimed;
        bool granted = false;
        {
            std::lock_guard lock(state_->mutex);
            auto& queue = state_->waiters;
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (*it == waiter_) {
                    queue.erase(it);
                    break;
                }
            }
            granted = waiter_->granted;
            waiter_->granted = false;
            unclaimed = std::move(waiter_->connection);
        }
        if (granted) state_->release(std::move(unclaimed));
    }
    WaiterGuard(const WaiterGuard&) = delete;
    WaiterGuard& operator=(const WaiterGuard&) = delete;

private:
    std::shared_ptr<PoolState> state_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace

// ---- PooledConnection ----

void PooledConnection::give_back() noexcept {
    if (pool_ && connection_) pool_->release(std::move(connection_));
    pool_.reset();
    connection_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

// ---- Pool ----

Pool Pool::create(asio::any_io_executor executor, std::string conninfo, PoolOptions options) {
    return Pool(std::make_shared<PoolState>(std::move(executor), std::move(conninfo), options));
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(state_->mutex);
    return Stats{state_->open, state_->idle.size(), state_->waiters.size()};
}

awaitable<std::expected<PooledConnection, Error>> Pool::connect_new(std::shared_ptr<detail::PoolState> state,
                                                                    Clock::time_point deadline) {
    PlaceGuard place(state);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::variant<std::expected<std::unique_ptr<Connection>, Error>, std::tuple<boost::system::error_code>> raced;
    try {
        raced = co_await (Connection::connect(state->executor, state->conninfo) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } catch (const boost::system::system_error&) {
        co_return std::unexpected(Error{std::string(cancelled_text)});
    }
    if (raced.index() == 1) co_return std::unexpected(timeout_error(state->options.acquire_timeout));
    auto& connected = std::get<0>(raced);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    place.dismiss();
    co_return PooledConnection(std::move(state), std::move(*connected));
}

awaitable<std::expected<PooledConnection, Error>> Pool::acquire() const {
    const auto deadline = Clock::now() + state_->options.acquire_timeout;
    std::shared_ptr<Waiter> waiter;
    for (;;) {
        std::unique_ptr<Connection> candidate;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->idle.empty()) {
                candidate = std::move(state_->idle.back());
                state_->idle.pop_back();
            } else if (state_->open < state_->options.max_size) {
                ++state_->open;
                break;
            } else {
                waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
                state_->waiters.push_back(waiter);
                break;
            }
        }
        // The server may have ended an idle session (a restart, an administrator);
        // such a connection is dropped here rather than failing the caller's query.
        if (candidate->check_alive()) co_return PooledConnection(state_, std::move(candidate));
        candidate.reset();
        state_->release(nullptr);
    }
    if (!waiter) co_return co_await connect_new(state_, deadline);

    WaiterGuard guard(state_, waiter);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    try {
        co_await (waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } catch (const boost::system::system_error&) {
        // Cancelled; whatever was granted meanwhile is taken below all the same.
    }
    std::unique_ptr<Connection> granted_connection;
    bool granted = false;
    {
        std::lock_guard lock(state_->mutex);
        granted = waiter->granted;
        waiter->granted = false;
        granted_connection = std::move(waiter->connection);
    }
    if (granted && granted_connection) co_return PooledConnection(state_, std::move(granted_connection));
    // A place came free: connect in it (connect_new now answers for that place).
    if (granted) co_return co_await connect_new(state_, deadline);
    if (Clock::now() >= deadline) co_return std::unexpected(timeout_error(state_->options.acquire_timeout));
    co_return std::unexpected(Error{std::string(cancelled_text)});
}

}  // namespace platform::pg
