// Cost of the Lua binding layer, against bare C functions taking the same arguments
// in the same state, plus the cost of one IRC send and the memory of an idle bot; and
// our pattern functions against the stock ones on the inputs of their differential test.
//
// Each binding benchmark runs a Lua loop of `calls` calls; the figures are per call.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bot/src/lua/api/irc.hpp"
#include "bot/src/lua/runtime.hpp"
#include "platform/lua/coroutine.hpp"
#include "platform/lua/host.hpp"
#include "platform/lua/patterns.hpp"
#include "platform/lua/tests/pattern_cases.hpp"

namespace {

namespace asio = boost::asio;
namespace lua = platform::lua;

constexpr int calls = 1000;

struct Noop {};

int noop_plain(Noop&, lua::Args& args) {
    benchmark::DoNotOptimize(args.text(1));
    benchmark::DoNotOptimize(args.number(2));
    return 0;
}

lua::Operation noop_async(const std::shared_ptr<Noop>&, lua::Args& args) {
    benchmark::DoNotOptimize(args.text(1));
    benchmark::DoNotOptimize(args.number(2));
    return []() -> lua::Operation { co_return lua::Push{}; }();
}

// For comparison: an operation that suspends once, so the script has to yield.
lua::Operation noop_suspending(const std::shared_ptr<Noop>&, lua::Args& args) {
    benchmark::DoNotOptimize(args.text(1));
    benchmark::DoNotOptimize(args.number(2));
    return []() -> lua::Operation {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return lua::Push{};
    }();
}

// A real wait: the operation completes when a timer (already due) fires, on a later
// turn of the event loop, after the runner and the driver have both parked.
lua::Operation noop_timer(const std::shared_ptr<Noop>&, lua::Args& args) {
    benchmark::DoNotOptimize(args.text(1));
    benchmark::DoNotOptimize(args.number(2));
    return []() -> lua::Operation {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::duration::zero());
        co_await timer.async_wait(asio::use_awaitable);
        co_return lua::Push{};
    }();
}

// The baseline: a C function doing the same argument checks, called as f(obj, text, number).
int bare(lua_State* L) {
    benchmark::DoNotOptimize(luaL_checkstring(L, 2));
    benchmark::DoNotOptimize(luaL_checknumber(L, 3));
    return 0;
}

struct Fixture {
    asio::io_context io;
    std::unique_ptr<lua::State> state;
    lua::Ref loop;

    explicit Fixture(const std::string& body) {
        state = lua::State::create(asio::make_strand(io.get_executor())).value();
        static const lua::Class<Noop> cls = [] {
            lua::Class<Noop> c("Noop");
            c.method("plain", &noop_plain)
                .async_method("async", &noop_async)
                .async_method("suspending", &noop_suspending)
                .async_method("timer", &noop_timer);
            return c;
        }();
        (void)lua::set_global(*state, cls, std::make_shared<Noop>(), "obj");
        (void)state->protect([](lua_State* L) { lua_register(L, "bare", &bare); });
        loop = lua::load_text(*state, "for i = 1, " + std::to_string(calls) + " do " + body + " end", "bench").value();
    }

    // Runs the loop as one entry through the coroutine driver.
    void run_entry() {
        asio::co_spawn(state->executor(), lua::run_entry(*state, loop), asio::detached);
        io.run();
        io.restart();
    }
};

void report_per_call(benchmark::State& st) { st.SetItemsProcessed(st.iterations() * calls); }

void BM_bare_c_function(benchmark::State& st) {
    Fixture f("bare(obj, 'text', 1.5)");
    for (auto _ : st) f.run_entry();
    report_per_call(st);
}
BENCHMARK(BM_bare_c_function);

void BM_plain_host_method(benchmark::State& st) {
    Fixture f("obj:plain('text', 1.5)");
    for (auto _ : st) f.run_entry();
    report_per_call(st);
}
BENCHMARK(BM_plain_host_method);

void BM_async_host_method_ready_at_once(benchmark::State& st) {
    Fixture f("obj:async('text', 1.5)");
    for (auto _ : st) f.run_entry();
    report_per_call(st);
}
BENCHMARK(BM_async_host_method_ready_at_once);

void BM_async_host_method_that_suspends(benchmark::State& st) {
    Fixture f("obj:suspending('text', 1.5)");
    for (auto _ : st) f.run_entry();
    report_per_call(st);
}
BENCHMARK(BM_async_host_method_that_suspends);

void BM_async_host_method_waiting_on_a_timer(benchmark::State& st) {
    Fixture f("obj:timer('text', 1.5)");
    for (auto _ : st) f.run_entry();
    report_per_call(st);
}
BENCHMARK(BM_async_host_method_waiting_on_a_timer);

// One send: argument conversion, message build, a new sending handle and a task start.
// The send tasks then run and the channel is drained outside the timing.
void BM_irc_send(benchmark::State& st) {
    asio::io_context io;
    auto [tx, rx] = platform::async::bounded_channel<bot::irc::IrcMessage>(calls + 1);
    auto runtime =
        bot::ScriptRuntime::create(asio::make_strand(io.get_executor()), "bench", {}, {bot::irc_api_installer(tx)})
            .value();
    auto& state = runtime->state();
    auto loop = lua::load_text(
                    state, "for i = 1, " + std::to_string(calls) + " do irc:send('#chan', 'hello there') end", "bench")
                    .value();
    for (auto _ : st) {
        (void)state.protect([&](lua_State* L) {
            loop.push(L);
            lua_call(L, 0, 0);
        });
        st.PauseTiming();
        io.run();
        io.restart();
        while (rx.try_recv()) {
        }
        st.ResumeTiming();
    }
    report_per_call(st);
}
BENCHMARK(BM_irc_send);

// The calls of the pattern functions' differential test, run through the same Lua
// driver in a stock state and in one with our functions; `long_subjects` repeats each
// subject 64 times and keeps the calls that match (find, match and gsub with a string),
// where the matcher's own work outweighs the call.
class PatternRun {
public:
    PatternRun(bool ours, bool long_subjects) {
        if (ours) {
            owner_ = lua::State::create(asio::make_strand(io_.get_executor()),
                                        lua::Limits{.memory_limit_bytes = 0, .instruction_budget = 1'000'000'000'000})
                         .value();
            L_ = owner_->lua();
        } else {
            L_ = luaL_newstate();
        }
        luaL_openlibs(L_);
        if (ours) {
            lua_getglobal(L_, LUA_STRLIBNAME);
            lua::open_patterns(L_, -1);
            lua_pop(L_, 1);
        }
        (void)luaL_dostring(L_, pattern_cases::driver);
        lua_newtable(L_);
        int n = 0;
        for (auto call : pattern_cases::all()) {
            const std::string_view name = call.function;
            if (long_subjects) {
                if (name == "gmatch" || call.third > 1 || (name == "gsub" && call.fourth != 0) ||
                    (name == "find" && call.fourth != 0))
                    continue;
                std::string longer;
                for (int i = 0; i < 64; ++i) longer += call.subject;
                call.subject = longer;
            }
            lua_createtable(L_, 5, 0);
            lua_pushstring(L_, call.function);
            lua_rawseti(L_, -2, 1);
            lua_pushlstring(L_, call.subject.data(), call.subject.size());
            lua_rawseti(L_, -2, 2);
            lua_pushlstring(L_, call.pattern.data(), call.pattern.size());
            lua_rawseti(L_, -2, 3);
            lua_pushinteger(L_, call.third);
            lua_rawseti(L_, -2, 4);
            lua_pushinteger(L_, call.fourth);
            lua_rawseti(L_, -2, 5);
            lua_rawseti(L_, -2, ++n);
        }
        lua_setglobal(L_, "CALLS");
        (void)luaL_dostring(L_,
                            "local run, calls = run, CALLS "
                            "function run_all() for i = 1, #calls do local c = calls[i] "
                            "run(c[1], c[2], c[3], c[4], c[5]) end end");
        count_ = n;
    }
    ~PatternRun() {
        if (!owner_) lua_close(L_);
    }

    void run_once() {
        if (owner_) {
            (void)owner_->protect([](lua_State* L) {
                lua_getglobal(L, "run_all");
                lua_call(L, 0, 0);
            });
        } else {
            lua_getglobal(L_, "run_all");
            if (lua_pcall(L_, 0, 0, 0) != LUA_OK) lua_pop(L_, 1);
        }
    }

    int count() const { return count_; }

private:
    asio::io_context io_;
    std::unique_ptr<lua::State> owner_;
    lua_State* L_ = nullptr;
    int count_ = 0;
};

void pattern_bench(benchmark::State& st, bool ours, bool long_subjects) {
    PatternRun run(ours, long_subjects);
    for (auto _ : st) run.run_once();
    st.SetItemsProcessed(st.iterations() * run.count());
}

void BM_patterns_stock(benchmark::State& st) { pattern_bench(st, false, false); }
void BM_patterns_ours(benchmark::State& st) { pattern_bench(st, true, false); }
void BM_patterns_long_subjects_stock(benchmark::State& st) { pattern_bench(st, false, true); }
void BM_patterns_long_subjects_ours(benchmark::State& st) { pattern_bench(st, true, true); }
BENCHMARK(BM_patterns_stock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_patterns_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_patterns_long_subjects_stock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_patterns_long_subjects_ours)->Unit(benchmark::kMillisecond);

std::size_t idle_bot_bytes() {
    asio::io_context io;
    auto [tx, rx] = platform::async::bounded_channel<bot::irc::IrcMessage>(16);
    auto runtime =
        bot::ScriptRuntime::create(asio::make_strand(io.get_executor()), "idle", {}, {bot::irc_api_installer(tx)})
            .value();
    lua_gc(runtime->state().lua(), LUA_GCCOLLECT);
    return runtime->state().memory_in_use();
}

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            // Per call for the binding benchmarks (ns per iteration of `calls` calls);
            // the pattern ones are only compared with each other.
            ns_per_call[run.benchmark_name()] = run.GetAdjustedRealTime() * 1.0 / calls;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_call;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);

    auto get = [&](const char* name) { return recorder.ns_per_call[name]; };
    const double bare_ns = get("BM_bare_c_function");
    const double plain_ns = get("BM_plain_host_method");
    const double async_ns = get("BM_async_host_method_ready_at_once");
    const double send_ns = get("BM_irc_send");
    const double yield_ns = get("BM_async_host_method_that_suspends");
    const std::size_t idle = idle_bot_bytes();
    std::printf("\nper call: bare %.1f ns, plain %.1f ns, async %.1f ns, irc send %.1f ns\n", bare_ns, plain_ns,
                async_ns, send_ns);
    if (bare_ns > 0) {
        std::printf("plain host method / bare function: %.2fx (goal < 2x) %s\n", plain_ns / bare_ns,
                    plain_ns / bare_ns < 2 ? "ok" : "MISSED");
        std::printf("async round trip / bare function:  %.2fx (goal < 15x) %s\n", async_ns / bare_ns,
                    async_ns / bare_ns < 15 ? "ok" : "MISSED");
    }
    const double timer_ns = get("BM_async_host_method_waiting_on_a_timer");
    if (bare_ns > 0) {
        std::printf("suspension round trip / bare function (completes on a later turn of the loop): %.1f ns, %.1fx\n",
                    yield_ns, yield_ns / bare_ns);
        std::printf("  the same, waiting on a timer that is already due: %.1f ns, %.1fx\n", timer_ns,
                    timer_ns / bare_ns);
    }
    auto ratio = [&](const char* ours, const char* stock) {
        const double s = get(stock);
        return s > 0 ? get(ours) / s : 0.0;
    };
    const double patterns = ratio("BM_patterns_ours", "BM_patterns_stock");
    const double long_patterns = ratio("BM_patterns_long_subjects_ours", "BM_patterns_long_subjects_stock");
    std::printf("our pattern functions / stock, differential table: %.2fx (goal within 1.5x) %s\n", patterns,
                patterns <= 1.5 ? "ok" : "MISSED");
    std::printf("our pattern functions / stock, long subjects:      %.2fx (goal within 1.5x) %s\n", long_patterns,
                long_patterns <= 1.5 ? "ok" : "MISSED");
    std::printf("idle bot state with its host objects: %zu bytes = %.1f KiB (goal < 64 KiB) %s\n", idle, idle / 1024.0,
                idle < 64 * 1024 ? "ok" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
