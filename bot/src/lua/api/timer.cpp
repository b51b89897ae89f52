#include "bot/src/lua/api/timer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bot/src/lua/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/lua/host.hpp"

namespace bot {

namespace {

namespace asio = boost::asio;
namespace lua = platform::lua;

constexpr const char* timer_global = "timer";

std::chrono::steady_clock::duration sleep_of(std::uint64_t ms) {
    using Duration = std::chrono::steady_clock::duration;
    constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    // Beyond what the clock can hold (some 292 years): the timer saturates at "never".
    if (ms >= static_cast<std::uint64_t>(max_ms)) return Duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Unregisters the sleep however the task ends (woken, stopped or torn down).
class Registered {
public:
    Registered(std::shared_ptr<TimerTasks> tasks, std::uint64_t id) : tasks_(std::move(tasks)), id_(id) {}
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    ~Registered() { tasks_->remove(id_); }

private:
    std::shared_ptr<TimerTasks> tasks_;
    std::uint64_t id_;
};

asio::awaitable<void> timer_task(std::shared_ptr<TimerTasks> tasks, std::uint64_t delay_ms, TimerEvent event,
                                 platform::async::Sender<TimerEvent> tx, lua::Reservation held) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_after(sleep_of(delay_ms));
    const auto id = tasks->add(timer);
    if (!id) co_return;  // the bot is stopping
    std::optional<Registered> registered;
    registered.emplace(tasks, *id);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    const bool woke = !ec;
    registered.reset();
    if (!woke) co_return;
    // Waits for room; with the runtime's end gone the event comes back and is dropped,
    // its reference queued for release by the Lua state.
    (void)co_await tx.send(std::move(event));
    held.reset();
}

void start_timer(TimerApi& self, lua::Args& args, double delay_secs, bool repeating, double interval_secs) {
    lua::Ref fn = args.function(2);  // a registry failure is raised as it is
    auto held = lua::Reservation::take(args.state().memory_account(), timer_task_bytes);
    if (!held) lua::raise(args.lua(), not_enough_memory);  // fn goes back to the state for release
    lua::Reservation for_task;
    if (repeating)
        self.tasks->keep(std::move(held));
    else
        for_task = std::move(held);
    TimerEvent event{std::move(fn), repeating, interval_secs};
    platform::async::spawn_detached(args.executor(), timer_task(self.tasks, timer_delay_ms(delay_secs),
                                                                std::move(event), self.timer_tx, std::move(for_task)));
}

int after(TimerApi& self, lua::Args& args) {
    const double secs = args.number(1);
    start_timer(self, args, secs, false, 0.0);
    return 0;
}

int every(TimerApi& self, lua::Args& args) {
    const double secs = repeating_interval_secs(args.number(1));
    start_timer(self, args, secs, true, secs);
    return 0;
}

const lua::Class<TimerApi>& timer_class() {
    static const lua::Class<TimerApi> cls = [] {
        lua::Class<TimerApi> c("TimerApi");
        c.method("after", &after).method("every", &every);
        return c;
    }();
    return cls;
}

}  // namespace

std::optional<std::uint64_t> TimerTasks::add(const std::shared_ptr<asio::steady_timer>& timer) {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
    const auto id = next_id_++;
    timers_.emplace(id, timer);
    return id;
}

void TimerTasks::keep(lua::Reservation reservation) {
    std::lock_guard lock(mutex_);
    repeating_.push_back(std::move(reservation));
}

void TimerTasks::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

void TimerTasks::stop() {
    std::vector<std::shared_ptr<asio::steady_timer>> sleeping;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& [id, weak] : timers_)
            if (auto timer = weak.lock()) sleeping.push_back(std::move(timer));
        timers_.clear();
    }
    // A timer is only touched on its own executor; the wait it cancels began there
    // before it was registered here, so no sleep is missed.
    for (auto& timer : sleeping) {
        auto ex = timer->get_executor();
        asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
    }
}

std::size_t TimerTasks::sleeping() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::uint64_t timer_delay_ms(double secs) {
    const double ms = secs * 1000.0;
    if (std::isnan(ms) || ms <= 0.0) return 0;
    // 2^64 exactly as a double; every value from there on saturates.
    constexpr double limit = 18446744073709551616.0;
    if (ms >= limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

double repeating_interval_secs(double secs) {
    return std::isnan(secs) ? min_interval_secs : std::max(secs, min_interval_secs);
}

HostInstaller timer_api_installer(platform::async::Sender<TimerEvent> timer_tx, std::shared_ptr<TimerTasks> tasks) {
    return [timer_tx = std::move(timer_tx), tasks = std::move(tasks)](lua::State& state) {
        return lua::set_global(state, timer_class(), std::make_shared<TimerApi>(TimerApi{timer_tx, tasks}),
                               timer_global);
    };
}

}  // namespace bot
