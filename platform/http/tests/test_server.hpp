#pragma once
// A scripted HTTP/1.1 server on loopback for client tests. Each request is answered
// by the handler's Reply: raw bytes written in parts (so a test controls chunking,
// pauses and malformed answers), then the connection is kept or closed.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/tests/test_certs.hpp"

namespace platform::http::test_support {

struct Reply {
    std::vector<std::string> parts = {};  // written one after another
    std::chrono::milliseconds gap{0};     // pause before each part after the first
    bool close = false;                   // close the connection after the reply
    bool hang = false;                    // answer nothing; wait for the client to give up
};

// A complete answer with Content-Length.
Reply text_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
// A chunked answer: each line (plus "\n") is its own chunk, written with `gap` between.
Reply chunked_lines(int status, const std::vector<std::string>& lines, std::chrono::milliseconds gap = {});

using ServerRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct ServerTls {
    KeyPair server;
    std::optional<std::string> client_ca_pem = std::nullopt;  // when set, a client certificate is required
};

class TestServer {
public:
    using Handler = std::function<Reply(const ServerRequest&)>;
    explicit TestServer(Handler handler, std::optional<ServerTls> tls = std::nullopt);
    ~TestServer();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const;
    int connections() const { return connections_.load(); }
    std::vector<ServerRequest> requests() const;
    void stop();

private:
    void accept_loop();
    void serve(boost::asio::ip::tcp::socket socket);

    Handler handler_;
    std::optional<ServerTls> tls_;
    std::unique_ptr<boost::asio::ssl::context> ssl_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<ServerRequest> requests_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_thread_;
};

}  // namespace platform::http::test_support
