#include "platform/pg/pool.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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

Error timeout_error(std::chrono::milliseconds timeout) {
    return Error{"timed out waiting for a database connection after " + std::to_string(timeout.count()) + " ms"};
}

}  // namespace

namespace detail {

// An acquirer waiting for its turn. Whoever gives it its turn fills `granted` (and
// `connection`, unless what it gets is a free place to connect in) or `timed_out`
// under the pool's lock, then wakes it through `signal`, which is safe to use from any
// thread.
struct Waiter {
    Waiter(const asio::any_io_executor& executor, Clock::time_point until) : signal(executor, 1), deadline(until) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    Clock::time_point deadline;
    bool granted = false;
    bool timed_out = false;
    std::unique_ptr<Connection> connection;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
    PoolState(asio::any_io_executor ex, std::string info, PoolOptions opts)
        : executor(std::move(ex)),
          conninfo(std::move(info)),
          options(opts) {}

    const asio::any_io_executor executor;
    const std::string conninfo;
    const PoolOptions options;

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
    std::size_t open = 0;                           // counted against max_size: idle, in use, being connected
    // Every waiter waits equally long, so the queue is also in order of deadlines and
    // one timer, set for the front waiter, serves them all. The timer exists only
    // while somebody waits, and is touched only under the lock.
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::optional<asio::steady_timer> sweeper;
    std::uint64_t sweeper_round = 0;

    // Lock held. Sets the timer for the front waiter, or drops it when nobody waits.
    void arm_sweeper() {
        if (waiters.empty()) {
            sweeper.reset();  // a pending wait ends as aborted and finds nothing to do
            return;
        }
        if (!sweeper) sweeper.emplace(executor);
        sweeper->expires_at(waiters.front()->deadline);
        sweeper->async_wait([weak = weak_from_this(), round = ++sweeper_round](boost::system::error_code) {
            if (auto self = weak.lock()) self->sweep(round);
        });
    }

    // Waiters are kept for reuse: making a channel takes locks that every thread of the
    // io_context shares, and under contention every acquire waits.
    static constexpr std::size_t spare_limit = 64;
    std::vector<std::shared_ptr<Waiter>> spare_waiters;

    // Lock held.
    std::shared_ptr<Waiter> make_waiter(const asio::any_io_executor& for_executor, Clock::time_point deadline) {
        if (!spare_waiters.empty() && spare_waiters.back()->signal.get_executor() == for_executor) {
            auto waiter = std::move(spare_waiters.back());
            spare_waiters.pop_back();
            waiter->deadline = deadline;
            return waiter;
        }
        return std::make_shared<Waiter>(for_executor, deadline);
    }

    // Lock held. Only a waiter nobody else still refers to (a waker that has not yet
    // signalled it) can be reused.
    void recycle(std::shared_ptr<Waiter> waiter) {
        if (waiter.use_count() != 1 || spare_waiters.size() >= spare_limit) return;
        while (waiter->signal.try_receive([](boost::system::error_code) {})) {
        }
        waiter->granted = false;
        waiter->timed_out = false;
        waiter->connection.reset();
        spare_waiters.push_back(std::move(waiter));
    }

    // Queues a waiter (lock held).
    void enqueue(std::shared_ptr<Waiter> waiter) {
        waiters.push_back(std::move(waiter));
        if (waiters.size() == 1) arm_sweeper();
    }

    // Takes a waiter out of the queue (lock held); false when it was no longer queued.
    bool dequeue(const std::shared_ptr<Waiter>& waiter) {
        auto it = std::find(waiters.begin(), waiters.end(), waiter);
        if (it == waiters.end()) return false;
        waiters.erase(it);
        if (waiters.empty()) arm_sweeper();
        return true;
    }

    // Tells the waiters whose time is up, then waits for the next one.
    void sweep(std::uint64_t round) {
        std::vector<std::shared_ptr<Waiter>> expired;
        {
            std::lock_guard lock(mutex);
            if (round != sweeper_round) return;  // the timer was set again meanwhile
            const auto now = Clock::now();
            while (!waiters.empty() && waiters.front()->deadline <= now) {
                waiters.front()->timed_out = true;
                expired.push_back(std::move(waiters.front()));
                waiters.pop_front();
            }
            arm_sweeper();
        }
        for (auto& w : expired) w->signal.try_send(boost::system::error_code{});
    }

    // Takes back a connection, or with nullptr a place that a connection held (a
    // dropped connection, a failed or abandoned connect). The first waiter gets it.
    void release(std::unique_ptr<Connection> connection) noexcept {
        if (connection && (connection->is_broken() || connection->in_transaction())) connection.reset();
        std::shared_ptr<Waiter> woken;
        {
            std::lock_guard lock(mutex);
            if (!waiters.empty()) {
                woken = waiters.front();
                dequeue(woken);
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
        : state_(std::move(state)),
          waiter_(std::move(waiter)) {}
    ~WaiterGuard() {
        std::unique_ptr<Connection> unclaimed;
        bool granted = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->dequeue(waiter_);
            granted = waiter_->granted;
            waiter_->granted = false;
            unclaimed = std::move(waiter_->connection);
        }
        if (granted) state_->release(std::move(unclaimed));
        std::lock_guard lock(state_->mutex);
        state_->recycle(std::move(waiter_));
    }
    WaiterGuard(const WaiterGuard&) = delete;
    WaiterGuard& operator=(const WaiterGuard&) = delete;
    Waiter& waiter() const { return *waiter_; }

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

namespace {

// Connects within what is left of the acquirer's time.
awaitable<std::expected<std::unique_ptr<Connection>, Error>> connect_until(const PoolState& state,
                                                                           Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto raced = co_await (Connection::connect(state.executor, state.conninfo) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return std::unexpected(timeout_error(state.options.acquire_timeout));
    co_return std::move(std::get<0>(raced));
}

}  // namespace

// Asio ends a coroutine whose cancellation was requested by throwing from its next
// co_await; here that becomes an error like any other.
awaitable<std::expected<PooledConnection, Error>> Pool::acquire() const {
    try {
        co_return co_await acquire_impl();
    } catch (const boost::system::system_error&) {
        co_return std::unexpected(Error{std::string(cancelled_message)});
    }
}

awaitable<std::expected<PooledConnection, Error>> Pool::acquire_impl() const {
    const auto deadline = Clock::now() + state_->options.acquire_timeout;
    const auto executor = co_await asio::this_coro::executor;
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
                waiter = state_->make_waiter(executor, deadline);
                state_->enqueue(waiter);
                break;
            }
        }
        // The server may have ended an idle session (a restart, an administrator);
        // such a connection is dropped here rather than failing the caller's query.
        if (candidate->check_alive()) co_return PooledConnection(state_, std::move(candidate));
        candidate.reset();
        state_->release(nullptr);
    }

    if (waiter) {
        WaiterGuard guard(state_, std::move(waiter));
        Waiter& turn = guard.waiter();
        try {
            co_await turn.signal.async_receive(asio::as_tuple(asio::use_awaitable));
        } catch (const boost::system::system_error&) {
            // Cancelled; whatever was granted meanwhile is taken below all the same.
        }
        std::unique_ptr<Connection> granted_connection;
        bool granted = false;
        bool timed_out = false;
        {
            std::lock_guard lock(state_->mutex);
            granted = turn.granted;
            timed_out = turn.timed_out;
            turn.granted = false;
            granted_connection = std::move(turn.connection);
        }
        if (granted && granted_connection) co_return PooledConnection(state_, std::move(granted_connection));
        if (timed_out) co_return std::unexpected(timeout_error(state_->options.acquire_timeout));
        if (!granted) co_return std::unexpected(Error{std::string(cancelled_message)});
        // What came free is a place: connect in it below.
    }

    // From here this call answers for one place counted in `open`.
    PlaceGuard place(state_);
    auto connected = co_await connect_until(*state_, deadline);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    place.dismiss();
    co_return PooledConnection(state_, std::move(*connected));
}

}  // namespace platform::pg
