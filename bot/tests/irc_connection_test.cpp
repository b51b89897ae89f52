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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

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
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

}  // namespace
