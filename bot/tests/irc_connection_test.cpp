// The connection's registration and writer against a scripted fake server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bot/src/irc/connection.hpp"

namespace {

namespace asio = boost::asio;
using bot::irc::IrcMessage;
using namespace std::chrono_literals;

// One accepted connection, read and written line by line, blocking with timeouts.
class FakeServer {
public:
    FakeServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 4);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~FakeServer() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }

    bool accept(std::chrono::milliseconds timeout = 5s) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        if (fd_ >= 0) ::close(fd_);
        buffer_.clear();
        fd_ = ::accept(listen_fd_, nullptr, nullptr);
        return fd_ >= 0;
    }
    void send(const std::string& line) {
        const std::string data = line + "\r\n";
        ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The next line from the bot, or nullopt after the timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[1024];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
};

TEST(IrcConnectionTest, registers_answers_ping_and_writes_nothing_from_the_channel_before_the_welcome) {
    FakeServer server;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto [tx, rx] = platform::async::bounded_channel<IrcMessage>(8);
    bot::irc::IrcSettings settings;
    settings.server = "127.0.0.1";
    settings.port = server.port();
    settings.nickname = "luabot";
    settings.password = "secret";
    settings.channels = {"#one", "#two"};
    ASSERT_TRUE(tx.try_send(IrcMessage::privmsg("#one", "queued before connecting")));
    asio::co_spawn(io, bot::irc::run_connection(settings, rx), asio::detached);
    std::thread runner([&] { io.run(); });

    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.line(), "PASS :secret");
    EXPECT_EQ(server.line(), "NICK :luabot");
    EXPECT_EQ(server.line(), "USER bot 0 * :bot");
    server.send(":irc.test 433 * luabot :Nickname is already in use");
    EXPECT_EQ(server.line(), "NICK :luabot_");
    server.send("PING :before-welcome");
    EXPECT_EQ(server.line(), "PONG :before-welcome");
    EXPECT_EQ(server.line(300ms), std::nullopt);  // the queued message waits for the welcome

    server.send(":irc.test 001 luabot_ :Welcome");
    EXPECT_EQ(server.line(), "JOIN :#one");
    EXPECT_EQ(server.line(), "JOIN :#two");
    EXPECT_EQ(server.line(), "PRIVMSG #one :queued before connecting");
    server.send("PING :after-welcome");
    EXPECT_EQ(server.line(), "PONG :after-welcome");
    ASSERT_TRUE(tx.try_send(IrcMessage::part("#two")));
    EXPECT_EQ(server.line(), "PART :#two");

    // Every sender gone: the connection ends by itself.
    { auto gone = std::move(tx); }
    work.reset();
    runner.join();
}

TEST(LinePacerTest, a_burst_goes_at_once_then_one_line_per_interval_and_idle_time_refills_the_bucket) {
    using Clock = bot::irc::LinePacer::Clock;
    const Clock::time_point t0{};
    bot::irc::LinePacer pacer({.burst_lines = 3, .line_interval = 2000ms}, t0);
    // Three lines at once, then each further line waits for the one before it plus an interval.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pacer.wait(t0), Clock::duration::zero()) << i;
        pacer.sent(t0);
    }
    EXPECT_EQ(pacer.wait(t0), 2000ms);
    EXPECT_EQ(pacer.wait(t0 + 500ms), 1500ms);
    pacer.sent(t0 + 2000ms);
    EXPECT_EQ(pacer.wait(t0 + 2000ms), 2000ms);
    // A line that did not wait (a PONG) still counts: the next one waits longer.
    pacer.sent(t0 + 2000ms);
    EXPECT_EQ(pacer.wait(t0 + 2000ms), 4000ms);
    // Quiet for long enough, the whole burst is back.
    const auto later = t0 + 60s;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pacer.wait(later), Clock::duration::zero()) << i;
        pacer.sent(later);
    }
    EXPECT_EQ(pacer.wait(later), 2000ms);

    bot::irc::LinePacer unpaced({.burst_lines = 1, .line_interval = 0ms}, t0);
    for (int i = 0; i < 100; ++i) unpaced.sent(t0);
    EXPECT_EQ(unpaced.wait(t0), Clock::duration::zero());
}

// Runs a connection to the fake server on a thread of its own, ended with the test.
struct Running {
    explicit Running(bot::irc::IrcSettings settings, bot::irc::ConnectionOptions options) {
        auto [tx_, rx_] = platform::async::bounded_channel<IrcMessage>(256);
        tx.emplace(std::move(tx_));
        rx.emplace(std::move(rx_));
        asio::co_spawn(io, bot::irc::run_connection(std::move(settings), *rx, options), asio::detached);
        runner = std::thread([this] { io.run(); });
    }
    ~Running() {
        tx.reset();
        io.stop();
        runner.join();
    }
    // The channel outlives the io_context, whose destruction ends the connection's frames.
    std::optional<platform::async::Sender<IrcMessage>> tx;
    std::optional<platform::async::Receiver<IrcMessage>> rx;
    asio::io_context io;
    std::thread runner;
};

bot::irc::IrcSettings settings_for(const FakeServer& server) {
    bot::irc::IrcSettings settings;
    settings.server = "127.0.0.1";
    settings.port = server.port();
    settings.nickname = "luabot";
    return settings;
}

bool welcome(FakeServer& server) {
    if (!server.accept()) return false;
    for (int i = 0; i < 2; ++i)
        if (!server.line()) return false;  // NICK, USER
    server.send(":irc.test 001 luabot :Welcome");
    return true;
}

TEST(IrcConnectionTest, after_the_welcome_the_writer_sends_a_burst_then_one_line_per_interval_in_order) {
    FakeServer server;
    bot::irc::ConnectionOptions options;
    options.pacing = {.burst_lines = 2, .line_interval = 300ms};
    Running running(settings_for(server), options);
    ASSERT_TRUE(welcome(server));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(running.tx->try_send(IrcMessage::privmsg("#c", std::to_string(i))));
    std::vector<std::chrono::steady_clock::duration> at;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(server.line(), "PRIVMSG #c :" + std::to_string(i));
        at.push_back(std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(at[1], 250ms);  // the burst
    for (int i = 2; i < 5; ++i) EXPECT_GE(at[i] - at[i - 1], 250ms) << i;
}

TEST(IrcConnectionTest, a_server_line_over_the_limit_by_one_byte_drops_the_connection_and_one_at_the_limit_does_not) {
    FakeServer server;
    bot::irc::ConnectionOptions options;
    options.max_line_bytes = 64;  // CR LF included
    options.initial_backoff = 50ms;
    Running running(settings_for(server), options);
    ASSERT_TRUE(welcome(server));
    // "PING :" + 56 + CR LF = 64 bytes; sent in one write with a following line, so the
    // newline of the long one is already in the reader's hands.
    const std::string at_limit = "PING :" + std::string(56, 'a');
    server.send(at_limit);
    EXPECT_EQ(server.line(), "PONG :" + std::string(56, 'a'));
    const std::string over_limit = "PING :" + std::string(57, 'b');
    server.send(over_limit + "\r\nPING :after");
    EXPECT_EQ(server.line(1s), std::nullopt);  // no PONG: the connection was dropped instead
    ASSERT_TRUE(welcome(server));              // and made again
}

}  // namespace
