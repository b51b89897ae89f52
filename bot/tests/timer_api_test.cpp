/*
 * Checks the Lua `timer` object from the delay arithmetic up to callbacks run by the runtime. Most
 * tests call `timer:after` or `timer:every` from a script in a ScriptHarness and then look at what
 * is left: events on a bounded channel, the count of sleeping tasks, queued callback references,
 * or bytes charged to the Lua state. The harness's io_context moves only while a test runs it, so
 * each check on a due or stopped timer needs a run first. Fixture keeps the receiving end for the
 * test, while the test that goes through the runtime hands both ends to the harness.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bot/src/lua/api/timer.hpp"
#include "bot/tests/harness.hpp"

namespace {

using bot::TimerEvent;
using bot_test::ScriptHarness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The saturated delay: the result expected for a number of seconds whose milliseconds do not fit
// in 64 bits.
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

TEST(TimerDelayTest,
     seconds_become_whole_milliseconds_truncated_with_nan_and_negatives_at_zero_and_huge_values_saturated) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double secs;
        std::uint64_t ms;
    };
    // 0.0015 s is 1.5 ms and truncates to 1. 9.2e15 s is 9.2e18 ms, still below 2^64 (about
    // 1.8e19), so it must come out exactly, while 2^64 ms itself is the first value to saturate.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {-1.0, 0},
        {-inf, 0},
        {nan, 0},
        {0.0005, 0},
        {0.0015, 1},
        {2.5, 2500},
        {1.0, 1000},
        {inf, never},
        {1e300, never},
        {18446744073709551.616, never},  // 2^64 ms
        {9.2e15, 9'200'000'000'000'000'000ull},
    };
    for (const auto& c : cases) EXPECT_EQ(bot::timer_delay_ms(c.secs), c.ms) << c.secs;

    struct Interval {
        double secs;
        double raised;
    };
    // Anything below one second, NaN included, is raised to 1.0; from one second up the value
    // passes unchanged, infinity too.
    const Interval intervals[] = {{0.2, 1.0}, {0.0, 1.0}, {-1.0, 1.0}, {nan, 1.0}, {1.0, 1.0}, {2.5, 2.5}, {inf, inf}};
    for (const auto& c : intervals) EXPECT_EQ(bot::repeating_interval_secs(c.secs), c.raised) << c.secs;
}

// A TimerApi whose channel the test reads, in place of the runtime.
struct Fixture {
    // `tasks` has its initializer and so exists before this body hands it to the installer. The
    // members are destroyed in reverse order: the harness first, then the receiver, then the
    // tasks.
    Fixture() {
        auto channel = platform::async::bounded_channel<TimerEvent>(4);
        rx.emplace(std::move(channel.second));
        h.emplace(std::vector<bot::HostInstaller>{bot::timer_api_installer(std::move(channel.first), tasks)});
    }
    // The next event and when it came, waiting at most `limit`.
    std::optional<std::pair<TimerEvent, Clock::duration>> next(Clock::time_point since,
                                                               std::chrono::milliseconds limit) {
        // Alternates a look at the channel with a 1 ms run of the io_context, since no timer can
        // fire between runs. The returned time is when the event was picked up, so it is never
        // earlier than its arrival.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto e = rx->try_recv()) return std::pair{std::move(*e), Clock::now() - since};
            h->io.run_for(1ms);
        }
        return std::nullopt;
    }
    std::shared_ptr<bot::TimerTasks> tasks = std::make_shared<bot::TimerTasks>();
    // Optional so that a test can reset it, which closes the channel from the reading side.
    std::optional<platform::async::Receiver<TimerEvent>> rx;
    std::optional<ScriptHarness> h;
};

TEST(TimerApiTest, after_and_every_return_nothing_at_once_and_each_puts_one_event_on_the_channel_when_due) {
    Fixture f;
    const auto started = Clock::now();
    // `select('#', ...)` counts results, so n = 0 proves that the calls return nothing at all; a
    // returned nil would count as one.
    f.h->start(R"lua(
        local function cb() end
        n = select('#', timer:after(0.05, cb)) + select('#', timer:every(0.2, cb)) + select('#', timer:after(-1, cb))
        done = true
    )lua",
               0ms);
    f.h->io.run_for(1ms);
    EXPECT_EQ(f.h->global("done"), "true");
    EXPECT_EQ(f.h->global("n"), "0");

    auto first = f.next(started, 500ms);  // after(-1): at once
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->first.repeating);
    EXPECT_EQ(first->first.interval_secs, 0.0);
    EXPECT_LT(first->second, 50ms);

    auto second = f.next(started, 500ms);  // after(0.05)
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->first.repeating);
    // The waits are checked from below only, as a busy machine may deliver late but a timer must
    // not fire early.
    EXPECT_GE(second->second, 50ms);

    auto third = f.next(started, 2000ms);  // every(0.2), raised to a second
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->first.repeating);
    EXPECT_EQ(third->first.interval_secs, 1.0);
    EXPECT_GE(third->second, 1000ms);
    EXPECT_TRUE(third->first.registry_key.valid());

    EXPECT_FALSE(f.next(started, 100ms));  // one event per call
    // No task is left asleep even after `every`: its task ends with the one event, and a repeat
    // needs a new timer from whoever reads the channel.
    EXPECT_EQ(f.tasks->sleeping(), 0u);
}

TEST(TimerApiTest, stopping_ends_every_sleeping_timer_and_gives_their_callbacks_back_to_the_lua_state) {
    Fixture f;
    // The infinite and 1e300 delays saturate, so stopping has to wake even tasks that would
    // otherwise never come due.
    f.h->start(
        "local function cb() end; timer:after(math.huge, cb); timer:every(1e300, cb); timer:after(3600, cb); "
        "function again() timer:after(0, cb) end");
    ASSERT_TRUE(f.h->reported.empty()) << f.h->reported[0].error;
    EXPECT_EQ(f.tasks->sleeping(), 3u);
    auto& queue = *f.h->runtime->state().release_queue();
    const auto before = queue.size();  // the main chunk's own reference, once it has ended
    f.tasks->stop();
    // stop() alone is not enough for the counts below: the tasks need the io_context to run before
    // they can end.
    f.h->io.run_for(20ms);
    EXPECT_EQ(f.tasks->sleeping(), 0u);
    EXPECT_EQ(queue.size(), before + 3);  // each task ended and dropped its reference

    // A timer set after the stop never starts: nothing reaches the channel.
    f.h->fire("again");
    EXPECT_FALSE(f.next(Clock::now(), 100ms));
    EXPECT_EQ(f.tasks->sleeping(), 0u);
    EXPECT_TRUE(f.h->reported.empty());
}

TEST(TimerApiTest, with_the_channel_closed_a_due_timer_vanishes_without_a_trace) {
    Fixture f;
    // Dropped before the script starts, so both timers, the one due at once and the one due after
    // 10 ms, find no reader.
    f.rx.reset();
    f.h->start("timer:after(0, function() end); timer:after(0.01, function() end); done = true");
    f.h->io.run_for(50ms);
    EXPECT_EQ(f.h->global("done"), "true");
    EXPECT_TRUE(f.h->reported.empty());
    // Both callbacks' references (and the main chunk's) wait for release by the state.
    EXPECT_EQ(f.h->runtime->state().release_queue()->size(), 3u);
}

TEST(TimerApiTest, arguments_other_than_a_number_and_a_function_are_refused_and_start_nothing) {
    Fixture f;
    // The functions are called with a dot and an explicit `timer`, yet the messages number the
    // arguments after it: 'soon' is #1.
    f.h->start(R"lua(
        local _, a = pcall(timer.after, timer, 'soon', function() end)
        local _, b = pcall(timer.every, timer, 1)
        local _, c = pcall(timer.after, timer, 1, 'not a function')
        errors = table.concat({a, b, c}, ' | ')
        done = true
    )lua");
    EXPECT_EQ(f.h->global("errors"),
              "bad argument #1 to 'after' (number expected, got string) | "
              "bad argument #2 to 'every' (function expected, got no value) | "
              "bad argument #2 to 'after' (function expected, got string)");
    EXPECT_EQ(f.tasks->sleeping(), 0u);
}

TEST(TimerApiTest, through_the_runtime_a_one_shot_callback_runs_once_and_a_repeating_one_again_each_interval) {
    auto channel = platform::async::bounded_channel<TimerEvent>(4);
    auto tasks = std::make_shared<bot::TimerTasks>();
    // The installer gets a copy of the sender; this must come before the next line moves the
    // original into the harness.
    ScriptHarness h({bot::timer_api_installer(channel.first, tasks)});
    h.timer_tx.emplace(std::move(channel.first));
    h.timer_rx.emplace(std::move(channel.second));
    // `every(0)` is raised to one second, so 2300 ms leaves room for the runs at 1 s and 2 s but
    // not for a third at 3 s.
    h.start(
        "once, again = 0, 0; timer:after(0, function() once = once + 1 end); "
        "timer:every(0, function() again = again + 1 end)",
        2300ms);
    EXPECT_EQ(h.global("once"), "1");
    EXPECT_EQ(h.global("again"), "2");  // at 1 s and 2 s
    tasks->stop();
}

}  // namespace

namespace {

TEST(TimerApiTest, pending_timers_count_against_the_memory_limit_and_past_it_a_timer_call_raises_not_enough_memory) {
    auto channel = platform::async::bounded_channel<TimerEvent>(4);
    auto tasks = std::make_shared<bot::TimerTasks>();
    bot::RuntimeOptions limits;
    limits.memory_limit_bytes = 1024 * 1024;
    ScriptHarness h({bot::timer_api_installer(std::move(channel.first), tasks)}, limits);
    // `made` is set only after a call returns, so it leaves out the call that raised.
    h.start(R"lua(
        made, failure = 0, ''
        local function cb() end
        local ok, err = pcall(function()
            for i = 1, 1e6 do timer:after(3600, cb); made = i end
        end)
        failure = err
        done = true
    )lua");
    EXPECT_EQ(h.global("done"), "true");
    EXPECT_EQ(h.global("failure"), "not enough memory");
    const auto made = std::stoul(h.global("made"));
    EXPECT_GT(made, 100u);
    // 1 MiB divided by the charge per timer is the most that could fit; the Lua state's own memory
    // takes a share, hence strictly less.
    EXPECT_LT(made, limits.memory_limit_bytes / bot::timer_task_bytes);
    const auto& account = *h.runtime->state().memory_account();
    // Exact equality shows that the refused call left no charge behind, and the next check that it
    // started no task.
    EXPECT_EQ(account.host_bytes(), made * bot::timer_task_bytes);
    EXPECT_EQ(tasks->sleeping(), made);

    // Ended, the one-shot timers give their bytes back; a repeating one keeps them
    // while its bot runs.
    tasks->stop();
    h.io.run_for(50ms);
    EXPECT_EQ(account.host_bytes(), 0u);
    auto again = std::make_shared<bot::TimerTasks>();
    ScriptHarness repeating({bot::timer_api_installer(platform::async::bounded_channel<TimerEvent>(4).first, again)});
    repeating.start("timer:every(1, function() end); timer:after(0, function() end)");
    repeating.io.run_for(50ms);
    // After 50 ms the one-shot timer has ended and the repeating one is still in its first second,
    // so exactly one charge remains.
    EXPECT_EQ(repeating.runtime->state().memory_account()->host_bytes(), bot::timer_task_bytes);
    again->stop();
}

}  // namespace
