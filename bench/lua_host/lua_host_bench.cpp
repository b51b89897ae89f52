// Cost of the Lua binding layer, against bare C functions taking the same arguments
// in the same state, plus the cost of one IRC send and the memory of an idle bot.
//
// Each benchmark runs a Lua loop of `calls` calls; the figures are per call.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "bot/src/lua/api/irc.hpp"
#include "bot/src/lua/runtime.hpp"
#include "platform/lua/coroutine.hpp"
#include "platform/lua/host.hpp"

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
                .async_method("suspending", &noop_suspending);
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

void report_per_call(benchmark::State& st) {
    st.SetItemsProcessed(st.iterations() * calls);
}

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

// One send: argument conversion, message build, a new sending handle and a task start.
// The send tasks then run and the channel is drained outside the timing.
void BM_irc_send(benchmark::State& st) {
    asio::io_context io;
    auto [tx, rx] = platform::async::bounded_channel<bot::irc::IrcMessage>(calls + 1);
    auto runtime = bot::ScriptRuntime::create(asio::make_strand(io.get_executor()), "bench", {},
                                              {bot::irc_api_installer(tx)})
                       .value();
    auto& state = runtime->state();
    auto loop = lua::load_text(state, "for i = 1, " + std::to_string(calls) + " do irc:send('#chan', 'hello there') end",
                               "bench")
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
            ns_per_call[run.benchmark_name()] =
                run.GetAdjustedRealTime() * 1.0 / calls;  // time unit is ns per iteration of `calls` calls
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
    std::printf("(for comparison: an operation that suspends, so the script yields: %.1f ns, %.1fx)\n", yield_ns,
                bare_ns > 0 ? yield_ns / bare_ns : 0.0);
    std::printf("idle bot state with its host objects: %zu bytes = %.1f KiB (goal < 64 KiB) %s\n", idle,
                idle / 1024.0, idle < 64 * 1024 ? "ok" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
