#pragma once
// A well-behaved bot beside hostile ones. Every bot runs a real ScriptRuntime on a
// strand of its own, all of them on one io_context served by a pool of two threads:
// a hostile script that holds a thread for long starves the canary or its peers, and
// one that never lets go of its thread shows as a strand that no longer answers and a
// bot that cannot be stopped.
//
// The canary's script ticks from a repeating one-second timer; expect_steady_ticks
// fails when any tick came more than a second late.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bot/src/lua/runtime.hpp"
#include "platform/lua/host.hpp"

namespace bot_test {

namespace canary_detail {

namespace asio = boost::asio;
namespace lua = platform::lua;

// A thread stuck in a script cannot be joined or stopped: end the test program loudly
// rather than hang it or let the test pass.
[[noreturn]] inline void abandon(const char* why) {
    ADD_FAILURE() << why;
    std::fprintf(stderr, "canary: %s; the worker thread is lost, giving up\n", why);
    std::fflush(nullptr);
    std::_Exit(1);
}

// Host object "waiter": waiter:sleep(ms) suspends the calling entry for ms milliseconds.
struct Waiter {};

inline lua::Operation sleep_for(const std::shared_ptr<Waiter>&, lua::Args& args) {
    const auto ms = std::chrono::milliseconds(static_cast<long>(args.number(1)));
    return [](std::chrono::milliseconds ms) -> lua::Operation {
        asio::steady_timer timer(co_await asio::this_coro::executor, ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return lua::Push{};
    }(ms);
}

inline bot::HostInstaller waiter_installer() {
    return [](lua::State& state) {
        static const lua::Class<Waiter> cls = [] {
            lua::Class<Waiter> c("Waiter");
            c.async_method("sleep", &sleep_for);
            return c;
        }();
        return lua::set_global(state, cls, std::make_shared<Waiter>(), "waiter");
    };
}

// Host object "ticks": ticks:tick() notes the time.
struct TickLog {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> at;
};

inline int tick(TickLog& self, lua::Args&) {
    std::lock_guard lock(self.mutex);
    self.at.push_back(std::chrono::steady_clock::now());
    return 0;
}

inline bot::HostInstaller tick_installer(std::shared_ptr<TickLog> log) {
    return [log](lua::State& state) {
        static const lua::Class<TickLog> cls = [] {
            lua::Class<TickLog> c("TickLog");
            c.method("tick", &tick);
            return c;
        }();
        return lua::set_global(state, cls, log, "ticks");
    };
}

}  // namespace canary_detail

struct Report {
    std::string what;
    std::string error;
};

// One bot's runtime on a strand of a shared, multi-threaded io_context. Everything that
// touches its Lua state is posted to the strand.
class PooledBot {
public:
    PooledBot(boost::asio::io_context& io, std::string id, std::vector<bot::HostInstaller> installers,
              bot::RuntimeOptions options = {})
        : strand_(boost::asio::make_strand(io.get_executor())),
          log_(std::make_shared<Log>()) {
        auto created =
            bot::ScriptRuntime::create(strand_, std::move(id), options, installers,
                                       [log = log_](std::string_view, std::string_view what, std::string_view error) {
                                           std::lock_guard lock(log->mutex);
                                           log->reports.push_back({std::string(what), std::string(error)});
                                       });
        if (!created) canary_detail::abandon(created.error().message.c_str());
        runtime_ = std::move(*created);
        auto [tx, rx] = platform::async::bounded_channel<bot::TimerEvent>(16);
        timer_tx_.emplace(std::move(tx));
        timer_rx_.emplace(std::move(rx));
    }

    ~PooledBot() {
        if (runtime_ && !stop(std::chrono::seconds(10))) canary_detail::abandon("a bot did not stop");
    }

    void start(const std::string& script) {
        boost::asio::co_spawn(strand_, runtime_->run(script, std::move(*timer_rx_)), boost::asio::detached);
    }

    // Calls the global `function` as a timer entry, once or every `interval` seconds.
    void fire(std::string function, bool repeating = false, double interval = 0.0) {
        auto sent = on_strand(std::chrono::seconds(5), [this, function, repeating, interval] {
            platform::lua::Ref ref;
            auto& state = runtime_->state();
            const bool got = static_cast<bool>(state.protect([&](lua_State* L) {
                lua_getglobal(L, function.c_str());
                ref = state.ref_top(L);
            }));
            return got && timer_tx_->try_send(bot::TimerEvent{std::move(ref), repeating, interval});
        });
        EXPECT_TRUE(sent.value_or(false)) << "could not fire " << function;
    }

    // Runs f on the bot's strand and returns its value, or nothing when the strand did
    // not get to it within limit.
    template <class F>
    auto on_strand(std::chrono::milliseconds limit, F f) -> std::optional<decltype(f())> {
        using T = decltype(f());
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        boost::asio::post(strand_, [done, f = std::move(f)]() mutable { done->set_value(f()); });
        if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    // Waits until the script has defined the global `name` (its main chunk ran that far).
    bool wait_for_global(const char* name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (global(name) != "nil") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    bool responsive(std::chrono::milliseconds limit) {
        return on_strand(limit, [] { return true; }).has_value();
    }

    std::string global(const char* name) {
        return on_strand(std::chrono::seconds(5),
                         [this, name] {
                             lua_State* L = runtime_->state().lua();
                             lua_getglobal(L, name);
                             std::string text = platform::lua::describe_value(L, -1);
                             lua_pop(L, 1);
                             return text;
                         })
            .value_or("(strand did not answer)");
    }

    // Stops the bot; false when its shutdown did not end within limit.
    bool stop(std::chrono::milliseconds limit) {
        if (!runtime_) return true;
        timer_tx_.reset();
        auto ended = boost::asio::co_spawn(strand_, runtime_->shutdown(), boost::asio::use_future);
        if (ended.wait_for(limit) != std::future_status::ready) return false;
        // The runtime is dropped on its strand, where its state lives.
        auto dropped = on_strand(limit, [this] {
            runtime_.reset();
            return true;
        });
        return dropped.has_value();
    }

    std::vector<Report> reports() {
        std::lock_guard lock(log_->mutex);
        return log_->reports;
    }

    // Waits until the bot reported at least n failures, at most limit.
    std::vector<Report> wait_for_reports(std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = reports();
            if (got.size() >= n) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reports();
    }

private:
    struct Log {
        std::mutex mutex;
        std::vector<Report> reports;
    };
    boost::asio::any_io_executor strand_;
    std::shared_ptr<Log> log_;
    std::unique_ptr<bot::ScriptRuntime> runtime_;
    std::optional<platform::async::Sender<bot::TimerEvent>> timer_tx_;
    std::optional<platform::async::Receiver<bot::TimerEvent>> timer_rx_;
};

// The pool, and the canary ticking on it from construction on.
class Canary {
public:
    static constexpr std::chrono::milliseconds tick_interval{1000};
    static constexpr std::chrono::milliseconds most_late{1000};

    Canary() {
        for (int i = 0; i < 2; ++i) pool_.emplace_back([this] { io.run(); });
        canary_.emplace(io, "canary", std::vector<bot::HostInstaller>{canary_detail::tick_installer(ticks_)});
        canary_->start("function tick() ticks:tick() end");
        if (!canary_->wait_for_global("tick")) canary_detail::abandon("the canary did not start");
        canary_->fire("tick", true, 1.0);
    }

    ~Canary() {
        canary_.reset();
        work_.reset();
        for (auto& t : pool_) t.join();
    }

    Canary(const Canary&) = delete;
    Canary& operator=(const Canary&) = delete;

    // A hostile bot beside the canary; it has the "waiter" host object.
    std::unique_ptr<PooledBot> hostile(bot::RuntimeOptions options = {}) {
        return std::make_unique<PooledBot>(io, "hostile",
                                           std::vector<bot::HostInstaller>{canary_detail::waiter_installer()}, options);
    }

    // Waits for the next tick, then checks every gap between ticks so far.
    void expect_steady_ticks() {
        const auto before = tick_count();
        const auto deadline = std::chrono::steady_clock::now() + tick_interval + most_late;
        while (tick_count() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(ticks_->mutex);
        ASSERT_GT(ticks_->at.size(), before) << "the canary stopped ticking";
        for (std::size_t i = 1; i < ticks_->at.size(); ++i) {
            const auto gap = ticks_->at[i] - ticks_->at[i - 1];
            EXPECT_LE(gap, tick_interval + most_late)
                << "tick " << i << " came " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                << " ms after the one before";
        }
    }

    boost::asio::io_context io;

private:
    std::size_t tick_count() {
        std::lock_guard lock(ticks_->mutex);
        return ticks_->at.size();
    }

    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io.get_executor()};
    std::vector<std::thread> pool_;
    std::shared_ptr<canary_detail::TickLog> ticks_ = std::make_shared<canary_detail::TickLog>();
    std::optional<PooledBot> canary_;
};

}  // namespace bot_test
