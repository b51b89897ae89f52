/*
 * Lets a test start a script, call its global functions as timer events and read its globals back
 * as text. The constructor creates the runtime on a strand of the harness's own io_context; start
 * then hands it the script and the receiving end of the timer channel, which is moved away, so
 * start can be called once. The script advances while a member or the test runs io. Errors the
 * runtime reports gather in `reported`, and the destructor shuts the runtime down before io goes.
 */
#pragma once
// Runs a bot script in a real runtime on a single-threaded io_context.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bot/src/lua/runtime.hpp"
#include "platform/lua/state.hpp"

namespace bot_test {

struct Reported {
    std::string what;
    std::string error;
};

class ScriptHarness {
public:
    explicit ScriptHarness(std::vector<bot::HostInstaller> installers = {}, bot::RuntimeOptions options = {}) {
        init(installers, options);
    }

    // For host objects that need the harness's io_context (a database pool, say).
    using InstallersFor = std::function<std::vector<bot::HostInstaller>(boost::asio::any_io_executor)>;
    struct OnIo {};
    ScriptHarness(OnIo, const InstallersFor& make, bot::RuntimeOptions options = {}) {
        init(make(io.get_executor()), options);
    }

    void init(const std::vector<bot::HostInstaller>& installers, const bot::RuntimeOptions& options) {
        // The callback keeps `this`, so the harness must stay where it was built. The views are
        // copied because they may not outlive the call.
        auto created =
            bot::ScriptRuntime::create(strand, "bot-1", options, installers,
                                       [this](std::string_view, std::string_view what, std::string_view error) {
                                           reported.push_back({std::string(what), std::string(error)});
                                       });
        EXPECT_TRUE(created) << (created ? "" : created.error().message);
        if (created) runtime = std::move(*created);
        auto [tx, rx] = platform::async::bounded_channel<bot::TimerEvent>(16);
        timer_tx.emplace(std::move(tx));
        timer_rx.emplace(std::move(rx));
    }

    ~ScriptHarness() {
        if (!runtime) return;
        // Without the work guard, run_for returns as soon as nothing is pending, not after the
        // full five seconds. The shutdown coroutine works on the runtime, so the pointer is reset
        // after that run.
        timer_tx.reset();
        work.reset();
        boost::asio::co_spawn(strand, runtime->shutdown(), boost::asio::detached);
        io.run_for(std::chrono::seconds(5));
        runtime.reset();
        io.run_for(std::chrono::milliseconds(100));
    }

    // Starts the script's main chunk and the timer consumer, then runs for a while.
    void start(const std::string& script, std::chrono::milliseconds run_for = std::chrono::milliseconds(50)) {
        boost::asio::co_spawn(strand, runtime->run(script, std::move(*timer_rx)), boost::asio::detached);
        io.run_for(run_for);
    }

    // Queues the function for the timer consumer, which can call it once io runs again. The lookup
    // sits in a protected call because Lua may raise an error there, and try_send fails when 16
    // events are already waiting. A failed ASSERT leaves this method, not the calling test.
    void fire(const char* function, bool repeating = false, double interval = 0.0) {
        platform::lua::Ref ref;
        auto& state = runtime->state();
        ASSERT_TRUE(state.protect([&](lua_State* L) {
            lua_getglobal(L, function);
            ref = state.ref_top(L);
        }));
        ASSERT_TRUE(timer_tx->try_send(bot::TimerEvent{std::move(ref), repeating, interval}));
    }

    // Runs until the global `name` is true or something was reported, at most `limit`.
    bool run_until_set(const char* name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Slices of 5 ms let a reported error end the wait early. The global is then read once
        // more, so a flag set before the error still counts.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (global(name) == "true" || !reported.empty()) break;
            io.run_for(std::chrono::milliseconds(5));
        }
        return global(name) == "true";
    }

    std::string global(const char* name) {
        lua_State* L = runtime->state().lua();
        lua_getglobal(L, name);
        std::string text = platform::lua::describe_value(L, -1);
        lua_pop(L, 1);
        return text;
    }

    // Declared first and so destroyed last, after the members that hold its executor.
    boost::asio::io_context io;
    // Keeps run_for from returning early (and the io_context from stopping) when idle.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    boost::asio::any_io_executor strand = boost::asio::make_strand(io.get_executor());
    std::unique_ptr<bot::ScriptRuntime> runtime;
    std::optional<platform::async::Sender<bot::TimerEvent>> timer_tx;
    std::optional<platform::async::Receiver<bot::TimerEvent>> timer_rx;
    std::vector<Reported> reported;
};

}  // namespace bot_test
