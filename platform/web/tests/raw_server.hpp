/*
 * Runs a web server on the loopback address and gives tests plain client sockets to it. The
 * constructor binds and starts the server and only then spawns the thread that drives its
 * io_context; the destructor stops the server, lets the io_context run dry and joins. Tests send
 * raw bytes from their own thread and read until a close, a known body or the socket's read limit.
 */
#pragma once
// A server on its own thread, spoken to through plain blocking sockets, so a test can
// send exactly the bytes it wants and watch for the close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/web/server.hpp"

namespace platform::web::test_support {

class RawServer {
public:
    explicit RawServer(ServerOptions options) {
        Router router;
        router.add(Method::get, "/",
                   [](RequestContext&) -> boost::asio::awaitable<Response> { co_return html_page("hello"); });
        router.add(Method::post, "/",
                   [](RequestContext&) -> boost::asio::awaitable<Response> { co_return html_page("posted"); });
        // Port 0 lets the system pick a free port, which connect_socket later asks the server for.
        auto bound = Server::bind(io.get_executor(), "127.0.0.1", 0, std::move(router),
                                  std::make_shared<MemorySessionStore>(), options);
        if (!bound) throw std::runtime_error(bound.error().message);
        server.emplace(std::move(*bound));
        server->start();
        thread = std::thread([this] { io.run(); });
    }
    ~RawServer() {
        server->stop();
        // The work guard keeps run() from returning while nothing is pending, so it must be
        // released before the join, or the join would never end.
        work.reset();
        thread.join();
    }

    // A connected socket whose reads give up after `limit`.
    int connect(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        int fd = open_socket(limit);
        connect_socket(fd);
        return fd;
    }
    static int open_socket(std::chrono::milliseconds limit) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket");
        set_read_limit(fd, limit);
        return fd;
    }
    void connect_socket(int fd) const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    static void set_read_limit(int fd, std::chrono::milliseconds limit) {
        // For example, 1500 ms gives 1 s and 500000 microseconds.
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error instead of a SIGPIPE that would end the test
            // program.
            auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close while the client still sends
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // What arrives until the server closes (closed = true) or the read limit passes.
    static std::string read_all(int fd, bool* closed = nullptr) {
        std::string out;
        char chunk[4096];
        for (;;) {
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // A read that runs into the limit also gives a negative result, but with another
            // errno, so closed becomes false for it; a reset counts as a close.
            if (closed) *closed = n == 0 || errno == ECONNRESET;
            return out;
        }
    }
    // The first response's bytes, without waiting for the close.
    static std::string read_response(int fd) {
        std::string out;
        char chunk[4096];
        // Searches all that has arrived for the bodies of the two routes, so a word split over two
        // reads is still found. Another answer is read until the close or the limit.
        while (out.find("hello") == std::string::npos && out.find("posted") == std::string::npos) {
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Declared first so that it is destroyed last: the work guard and the server are built on its
    // executor.
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::optional<Server> server;
    std::thread thread;
};

}  // namespace platform::web::test_support
