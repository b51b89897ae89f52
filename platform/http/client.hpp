#pragma once
// HTTP/1.1 client over Beast and OpenSSL.
//
// TLS peers are always verified: against the system's trust store, or against a
// CA bundle given in PEM. There is no switch to turn verification off.
// Connections are kept alive and reused per scheme/host/port within one Client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;

enum class ErrorKind {
    invalid_url,      // the URL cannot be used (scheme, host, port)
    invalid_tls,      // a CA bundle, client certificate or key that cannot be loaded
    resolve,          // host name lookup failed
    connect,          // connection refused or unreachable
    tls,              // handshake failed, including certificate verification
    timeout,          // no answer within the request's time limit
    io,               // the connection broke while sending or receiving
    protocol,         // the peer's answer is not HTTP/1.1 we can read
    too_large,        // body or line above the request's limit
    redirect,         // a redirect that cannot be followed, or too many
    refused_address,  // an address the request's AddressPolicy does not allow
};

struct Error {
    ErrorKind kind = ErrorKind::io;
    std::string message;  // display text

    const std::string& text() const { return message; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TlsOptions {
    // Trusted CAs in PEM; without one the system's trust store is used.
    std::optional<std::string> ca_pem = std::nullopt;
    // Client certificate (chain) and its private key, both PEM, for mutual TLS.
    std::optional<std::string> client_cert_pem = std::nullopt;
    std::optional<std::string> client_key_pem = std::nullopt;
};

struct ClientOptions {
    TlsOptions tls;
    // Idle keep-alive connections kept per scheme/host/port; 0 turns reuse off.
    std::size_t max_idle_per_host = 8;
    // An idle connection older than this is not reused (servers drop them).
    std::chrono::milliseconds max_idle_age{30000};
    // Sent when the request carries no User-Agent of its own.
    std::string user_agent = "velmora-irc/1";
};

inline constexpr std::size_t default_body_limit = 16 * 1024 * 1024;

// Which addresses a request may connect to. The check runs on the addresses the host
// name resolved to, at connect time (so a name cannot be resolved once for the check
// and again for the connection), on every hop of a redirect, and idle connections are
// reused only by requests of the same policy.
enum class AddressPolicy {
    any,
    // Only addresses of the public internet: no loopback, private, shared, link-local
    // (the cloud metadata address among them), unspecified, multicast, broadcast,
    // documentation or other reserved space, in IPv4 or IPv6, nor the IPv4-mapped,
    // IPv4-compatible and NAT64 (64:ff9b::/96) forms of these.
    public_only,
};

// Why an address is not on the public internet ("loopback", "private", ...), or
// nullopt for a public one.
std::optional<std::string_view> non_public_kind(const boost::asio::ip::address& address);

struct Request {
    std::string method = "GET";
    std::string url;  // http://host[:port]/target or https://...
    Headers headers;
    std::string body;
    // Limit for the whole exchange: connecting, sending, the head and the body. For a
    // stream from Client::open it keeps bounding body reads until
    // ResponseStream::set_read_timeout replaces it.
    std::chrono::milliseconds timeout{30000};
    // Follow 301/302/303/307/308 answers to a GET, at most max_redirects times.
    bool follow_redirects = false;
    // Most bytes of a body read whole, and of one line of a streamed body.
    std::size_t body_limit = default_body_limit;
    AddressPolicy addresses = AddressPolicy::any;
};

inline constexpr int max_redirects = 5;

struct Response {
    int status = 0;
    std::string reason;
    Headers headers;
    std::string body;

    // First header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Scheme, host, port and target of an http(s) URL, as the client connects to it. URLs
// are read by the WHATWG rules (platform/url): blanks get percent-encoded, line breaks
// dropped, hosts IDNA-mapped; credentials in the URL are refused.
struct Endpoint {
    bool tls = false;
    std::string host;  // without brackets for IPv6 literals
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"
};
std::expected<Endpoint, Error> parse_endpoint(std::string_view url);

struct ClientState;
struct StreamState;

// A response whose head has arrived and whose body is read on demand.
class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    int status() const;
    const std::string& reason() const;
    const Headers& headers() const;
    std::optional<std::string_view> header(std::string_view name) const;

    // Each body read from now on waits at most `limit` for data (nullopt: no limit),
    // in place of the request's overall time limit. For long-lived streams.
    void set_read_timeout(std::optional<std::chrono::milliseconds> limit);

    // Next line of the body without its "\n" (and "\r"); nullopt at the end of the
    // body. A last line without a newline is still returned.
    asio::awaitable<std::expected<std::optional<std::string>, Error>> next_line();

    // The rest of the body.
    asio::awaitable<std::expected<std::string, Error>> read_all();

    // The next piece of the body as it arrives (at most some 16 KiB); nullopt at the
    // end. For readers that account for the body as it grows.
    asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk();

private:
    friend class Client;
    explicit ResponseStream(std::unique_ptr<StreamState> state);
    std::unique_ptr<StreamState> state_;
};

// Cheap to copy; copies share the connection pool. Safe to use from several threads.
class Client {
public:
    static std::expected<Client, Error> create(asio::any_io_executor executor, ClientOptions options = {});

    // Sends the request and reads the whole answer.
    asio::awaitable<std::expected<Response, Error>> send(Request request) const;

    // Sends the request and returns once the answer's head has arrived.
    asio::awaitable<std::expected<ResponseStream, Error>> open(Request request) const;

private:
    explicit Client(std::shared_ptr<ClientState> state);
    std::shared_ptr<ClientState> state_;
};

}  // namespace platform::http
