// Resident memory of an idle bot: a thousand bots, each with its Lua state, tasks,
// channels and IRC connection, started through BotManager against a stub IRC server
// in this process, and the growth of the process's resident set divided among them.
// A first batch warms the allocator and the shared pieces (the HTTP client, the
// method tables), so the figure is what one more bot costs. The stub server runs in a
// child process, so its own memory is not counted.
//
// Where an idle bot's memory goes (heaptrack, bytes asked of malloc per bot; the
// resident figure adds malloc's own overhead, about 3 KiB over some 130 blocks):
//   - its Lua heap, about 19 KiB: the standard libraries and the sandbox's tables,
//     the host objects' metatables and the state itself. The garbage that setting up
//     leaves (the full os library, the compiler's work, the main chunk's coroutine)
//     is collected once the state is set up and again once the main chunk has run.
//   - coroutine frames, about 15.5 KiB: run_bot and its group of the script, the
//     connection and the forwarding (one group of three), the wait for the stop
//     signal beside it, the connection's session, reader and writer, the script's
//     timer loop and the sleeping timer task, and the four parked channel receives.
//   - the rest, about 10 KiB: cancellation slots (1.2 KiB), the pending socket read
//     and its 512-byte buffer, the channels, tasks and their strands, the rate limiter.
// A task's strand sits over the io_context's own executor, small enough to be kept
// inside an any_io_executor, so the many copies of it allocate nothing; a parked
// wait's signal allocates nothing until it is signalled.

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bot/src/lua/api/irc.hpp"
#include "bot/src/manager.hpp"
#include "platform/log/log.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int warm_bots = 100;
constexpr int measured_bots = 1000;
constexpr std::size_t goal_bytes = 40 * 1024;

// A typical idle bot: it sets itself up and waits for its timer.
constexpr const char* idle_script = R"lua(
    local greeting = 'hello'
    timer:every(3600, function() irc:send('#room', greeting) end)
)lua";

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Welcomes every client after its USER line and answers PING; writes one byte to
// `welcomes` for each welcome.
class StubIrcServer {
public:
    StubIrcServer(tcp::acceptor::native_handle_type listening, int welcomes)
        : acceptor_(io_, tcp::v4(), listening),
          welcomes_(welcomes) {}
    void run() {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        io_.run();
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        std::string buffer;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            std::string line = buffer.substr(0, n);
            buffer.erase(0, n);
            std::string reply;
            if (line.starts_with("USER")) {
                reply = ":stub 001 bot :Welcome\r\n";
                const char one = 1;
                (void)::write(welcomes_, &one, 1);
            } else if (line.starts_with("PING")) {
                reply = "PONG" + line.substr(4);
            }
            if (!reply.empty())
                co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    int welcomes_;
};

// The stub in a child process, listening on a loopback port chosen here.
struct StubProcess {
    StubProcess() {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            StubIrcServer server(acceptor.release(), fds[1]);
            server.run();
            ::_exit(0);
        }
        ::close(fds[1]);
        welcomes = fds[0];
    }
    ~StubProcess() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(welcomes);
    }
    // Waits until `count` welcomes in all have been sent, at most `limit`.
    int wait_for(int count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (welcomed < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{welcomes, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char bytes[256];
            const ssize_t n = ::read(welcomes, bytes, sizeof bytes);
            if (n <= 0) break;
            welcomed += static_cast<int>(n);
        }
        return welcomed;
    }
    std::uint16_t port = 0;
    pid_t pid = -1;
    int welcomes = -1;
    int welcomed = 0;
};

// Two descriptors per bot (its connection and the stub's end) are more than the usual
// soft limit allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

template <class T>
T on(asio::io_context& io, asio::awaitable<T> work) {
    return asio::co_spawn(io, std::move(work), asio::use_future).get();
}

}  // namespace

int main() {
    platform::log::set_level(platform::log::Level::warn);  // a thousand "bot started" lines are not the figure
    raise_descriptor_limit();
    StubProcess stub;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto ex = io.get_executor();
    bot::BotManager manager(ex, platform::pg::Pool::create(ex, "postgresql://unused@127.0.0.1:1/unused"),
                            platform::http::Client::create(ex).value());

    auto start = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            bot::BotConfig config{"idle-" + std::to_string(i), idle_script, {}};
            config.irc.server = "127.0.0.1";
            config.irc.port = stub.port;
            config.irc.nickname = "idle" + std::to_string(i);
            auto started = on(io, manager.start_bot(std::move(config)));
            if (!started) std::fprintf(stderr, "start failed: %s\n", started.error().message.c_str());
        }
        stub.wait_for(from + count, 60s);
        std::this_thread::sleep_for(500ms);  // joins sent, writers and readers parked
    };

    start(0, warm_bots);
    const std::size_t before = resident_bytes();
    const std::size_t heap_before = ::mallinfo2().uordblks;
    start(warm_bots, measured_bots);
    const std::size_t after = resident_bytes();
    const std::size_t heap_after = ::mallinfo2().uordblks;
    const int welcomed = stub.welcomed - warm_bots;

    // For comparison: the Lua heap of one such bot's state alone.
    std::size_t heap = 0;
    {
        asio::io_context lone;
        auto [tx, rx] = platform::async::bounded_channel<bot::irc::IrcMessage>(16);
        auto runtime =
            bot::ScriptRuntime::create(asio::make_strand(lone.get_executor()), "idle", {}, {bot::irc_api_installer(tx)})
                .value();
        lua_gc(runtime->state().lua(), LUA_GCCOLLECT);
        heap = runtime->state().memory_in_use();
    }

    const double per_bot = after > before ? static_cast<double>(after - before) / measured_bots : 0.0;
    std::printf("idle bots: %d connected of %d\n", welcomed, measured_bots);
    std::printf("resident memory per idle bot: %.1f KiB (goal <= %zu KiB) %s\n", per_bot / 1024.0, goal_bytes / 1024,
                per_bot <= static_cast<double>(goal_bytes) ? "ok" : "MISSED");
    std::printf("(for comparison: allocated per bot %.1f KiB; the Lua heap of one idle state: %.1f KiB)\n",
                static_cast<double>(heap_after - heap_before) / measured_bots / 1024.0, heap / 1024.0);

    on(io, manager.stop_all());
    work.reset();
    runner.join();
    return 0;
}
