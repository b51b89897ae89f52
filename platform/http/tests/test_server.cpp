/*
 * Serves scripted HTTP replies on a loopback port, with or without TLS. One thread accepts
 * connections and starts a worker for each; the worker reads requests, records them, calls the
 * handler and writes the reply's parts as raw bytes. The recorded requests and the list of open
 * sockets are shared between threads under mutex_. Stopping shuts the sockets down to wake blocked
 * threads, then joins them.
 */
#include "platform/http/tests/test_server.hpp"

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <sstream>

namespace platform::http::test_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Reply text_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    std::ostringstream out;
    out << "HTTP/1.1 " << status << " Test\r\n";
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        out << name << ": " << value << "\r\n";
        if (name == "Content-Type") has_type = true;
    }
    if (!has_type) out << "Content-Type: text/plain\r\n";
    out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
    return Reply{{out.str()}};
}

Reply chunked_lines(int status, const std::vector<std::string>& lines, std::chrono::milliseconds gap) {
    Reply reply;
    reply.gap = gap;
    reply.parts.push_back("HTTP/1.1 " + std::to_string(status) +
                          " Test\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const auto& line : lines) {
        std::ostringstream chunk;
        // The size is hexadecimal and includes the newline: a line of 9 characters gives "a",
        // which is 10.
        chunk << std::hex << line.size() + 1 << "\r\n" << line << "\n\r\n";
        reply.parts.push_back(chunk.str());
    }
    reply.parts.push_back("0\r\n\r\n");
    return reply;
}

TestServer::TestServer(Handler handler, std::optional<ServerTls> tls)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      acceptor_(io_) {
    if (tls_) {
        ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        ssl_->use_certificate_chain(asio::buffer(tls_->server.cert_pem));
        ssl_->use_private_key(asio::buffer(tls_->server.key_pem), asio::ssl::context::pem);
        if (tls_->client_ca_pem) {
            ssl_->add_certificate_authority(asio::buffer(*tls_->client_ca_pem));
            ssl_->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
    }
    // Port 0 lets the system pick a free port, which is read back after binding.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, once the socket is listening and the TLS context is ready, because the thread
    // uses both.
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

std::string TestServer::url(const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<ServerRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestServer::stop() {
    // The flag is set before the listener is shut down, so the accept loop sees it when its accept
    // fails. A second call returns here.
    if (stopping_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Once this thread has ended, workers_ can no longer grow and is used below without a lock.
    if (acceptor_thread_.joinable()) acceptor_thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& socket : open_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    // Joined after the lock is released, since workers take the same mutex to record requests.
    for (auto& worker : workers_) worker.join();
}

void TestServer::accept_loop() {
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) {
            if (stopping_) return;
            continue;
        }
        ++connections_;
        workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
}

namespace {

template <class Stream>
void conversation(Stream& stream, const TestServer::Handler& handler, std::mutex& mutex,
                  std::vector<ServerRequest>& requests) {
    // Kept across requests, because a read may already hold bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        ServerRequest req;
        boost::system::error_code ec;
        bhttp::read(stream, buffer, req, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex);
            // Recorded before the reply is sent, so a client that has its answer will find its
            // request in the list.
            requests.push_back(req);
        }
        Reply reply = handler(req);
        if (reply.hang) {
            // Wait for the client to give up and close.
            char byte;
            // Returns when the client closes or stop() shuts the socket down.
            asio::read(stream, asio::buffer(&byte, 1), ec);
            return;
        }
        for (std::size_t i = 0; i < reply.parts.size(); ++i) {
            if (i > 0 && reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
            asio::write(stream, asio::buffer(reply.parts[i]), ec);
            if (ec) return;
        }
        if (reply.close || !req.keep_alive()) return;
    }
}

}  // namespace

void TestServer::serve(tcp::socket raw) {
    auto socket = std::make_shared<tcp::socket>(std::move(raw));
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock: either stop() finds this socket in open_, or the worker sees the
        // flag and leaves.
        if (stopping_) return;
        open_.push_back(socket);
    }
    if (ssl_) {
        asio::ssl::stream<tcp::socket&> stream(*socket, *ssl_);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) conversation(stream, handler_, mutex_, requests_);
    } else {
        conversation(*socket, handler_, mutex_, requests_);
    }
    boost::system::error_code ignored;
    // open_ still holds the socket, so leaving this function does not close it; the shutdown is
    // what tells the client.
    socket->shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace platform::http::test_support
