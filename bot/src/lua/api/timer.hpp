#pragma once
// The script's timers. "after" and "every" keep the callback in the Lua registry and
// start a detached task that sleeps, then puts one TimerEvent on the bot's timer
// channel, waiting for room as long as it takes; the runtime (lua/runtime.hpp) calls
// the function and brings the later firings of a repeating timer. Neither method
// waits or returns a value, and no method cancels a timer: the sleeping tasks end
// when their bot stops (TimerTasks::stop) or, once awake, when the channel is gone.
//
// Every timer reserves what the host holds for it (timer_task_bytes) from the bot's
// memory account, so a script cannot pile up timers beyond its memory limit: a call
// that finds no room raises "not enough memory" and starts nothing. A one-shot timer
// gives its bytes back once its event is delivered (or dropped); a repeating timer
// lives as long as its bot, and so does its reservation (kept by TimerTasks).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/async/channel.hpp"
#include "platform/lua/state.hpp"

namespace bot {

struct TimerEvent {
    // Owns the registry reference of the callback; dropping the event anywhere only
    // queues the reference for release by its Lua state.
    platform::lua::Ref registry_key;
    bool repeating = false;
    double interval_secs = 0.0;  // 0 for a one-shot timer
};

// The sleeping timer tasks of one bot, so that stopping the bot wakes and ends them
// (a timer of 2^64-1 ms would otherwise outlive its bot for good). Safe from any thread.
// What one pending timer holds outside the Lua heap: its task's coroutine frames, its
// sleep and its place among the bot's sleeping timers. Counted on the allocations of
// bots holding many pending timers: a little under 2 KiB each.
inline constexpr std::size_t timer_task_bytes = 2048;
inline constexpr std::string_view not_enough_memory = "not enough memory";

class TimerTasks {
public:
    // Keeps a repeating timer's reservation until the bot's tasks go.
    void keep(platform::lua::Reservation reservation);

    // Registers a task's sleep; nullopt once stopped, and the task must then end.
    std::optional<std::uint64_t> add(const std::shared_ptr<boost::asio::steady_timer>& timer);
    void remove(std::uint64_t id);
    // Cancels every registered sleep (on its own executor) and refuses new ones.
    void stop();
    std::size_t sleeping() const;

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<boost::asio::steady_timer>> timers_;
    std::vector<platform::lua::Reservation> repeating_;
};

// The delay of a timer in milliseconds: seconds * 1000 truncated toward zero; NaN and
// negative values give 0, values of 2^64 and more give 2^64 - 1.
std::uint64_t timer_delay_ms(double secs);
// The seconds of a repeating timer: at least 1.0, and 1.0 for NaN.
double repeating_interval_secs(double secs);

struct TimerApi {
    platform::async::Sender<TimerEvent> timer_tx;
    std::shared_ptr<TimerTasks> tasks;
};

// As in lua/runtime.hpp, which includes this header for TimerEvent.
using HostInstaller = std::function<std::expected<void, platform::lua::Error>(platform::lua::State&)>;

// Installs a TimerApi as the script's global "timer".
HostInstaller timer_api_installer(platform::async::Sender<TimerEvent> timer_tx, std::shared_ptr<TimerTasks> tasks);

}  // namespace bot
