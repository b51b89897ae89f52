#pragma once
// A throwaway IRC server for tests: ngircd in the foreground with a generated
// configuration in a temporary folder, listening on a free loopback port. Starting
// waits until it accepts connections; destruction stops it and removes the folder.
//
// RawClient is a plain blocking IRC client for the test's side of the conversation.
//
// Both block: they belong to test bodies, never to code on a runtime thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::irc {

inline constexpr const char* ngircd_binary = "/usr/sbin/ngircd";

struct NgircdOptions {
    // 0: a free port; or a given one, to bring a server back where it was.
    std::uint16_t port = 0;
    // Also listen for TLS on tls_port(), with a certificate for "localhost" and 127.0.0.1
    // issued by a throwaway CA (ca_file()). Needs the openssl command.
    bool tls = false;
    // Every client gets user mode F ("relaxed flood protection"): otherwise the server
    // takes about three lines a second from a client, and a test of many lines waits.
    bool relaxed_flood_protection = false;
};

class NgircdServer {
public:
    static bool available();
    static std::expected<std::unique_ptr<NgircdServer>, std::string> start(NgircdOptions options = {});
    ~NgircdServer();
    NgircdServer(const NgircdServer&) = delete;
    NgircdServer& operator=(const NgircdServer&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t tls_port() const { return tls_port_; }
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    const std::string& server_name() const { return server_name_; }
    // What the server printed so far, for failure messages.
    std::string output(const std::string& file = "ngircd.log") const;

private:
    NgircdServer() = default;
    void stop();

    std::string host_ = "127.0.0.1";
    std::string server_name_ = "irc.test.local";
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::string dir_;
    int pid_ = -1;
};

class RawClient {
public:
    static std::expected<RawClient, std::string> connect(const std::string& host, std::uint16_t port);
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&&) = delete;
    ~RawClient();

    bool send_line(std::string_view line);  // appends CR LF
    // The next line without its CR LF; nullopt on timeout or a closed connection.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads lines (answering PING) until one satisfies pred; every line read is kept in seen().
    std::optional<std::string> wait_for(const std::function<bool(std::string_view)>& pred,
                                        std::chrono::milliseconds timeout);
    // NICK/USER, then waits for the welcome.
    bool register_as(const std::string& nick, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // JOIN, then waits for the end of the names list.
    bool join(const std::string& channel, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    const std::vector<std::string>& seen() const { return seen_; }

private:
    explicit RawClient(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> seen_;
};

// The command word of a line (after tags and prefix), for matching.
std::string_view command_of(std::string_view line);

}  // namespace testing_support::irc
