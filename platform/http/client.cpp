/*
 * Sends HTTP/1.1 requests over TCP or TLS from coroutines and returns the whole answer or a stream
 * of its body. A URL becomes an endpoint, an idle connection is taken or a new one made, the
 * request is written and the head read; redirects repeat this under one deadline. The stream then
 * owns connection and parser and pulls the body into a pending string, from which lines, pieces or
 * the full body are cut. A connection read to the end of its answer can return to the idle pool.
 * Failures of the exchange come back as Error values.
 */
#include "platform/http/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/url/url.hpp"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error_code in a tuple instead of throwing, so that a
// failure can be turned into an Error where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view text_timed_out = "timed out";
constexpr std::string_view text_connection_refused = "connection refused";
constexpr std::string_view text_connection_closed = "connection closed by the server";
constexpr std::string_view text_verify_failed = "certificate verify failed: ";
constexpr std::string_view text_body_too_large = "response body larger than the limit of ";
constexpr std::string_view text_line_too_large = "response line larger than the limit of ";

Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

// The casts are needed because tolower is undefined for a negative char, which a byte above 127 is
// where char is signed.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Fits a library's message to the lower-case style of the texts above: "No route to host" becomes
// "no route to host". An empty string passes unchanged.
std::string lower_first(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Expects the host without brackets, as endpoint_of stores it: ::1 parses, [::1] does not.
bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// A colon in the host marks an IPv6 literal, which needs its brackets back before a port can
// follow: ::1 with port 8080 gives [::1]:8080.
std::string authority(const Endpoint& ep) {
    std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    return host + ":" + std::to_string(ep.port);
}

// The port is left out when it is the scheme's own. TLS on 443 sends the bare host, plain HTTP on
// 443 sends the host followed by :443.
std::string host_header(const Endpoint& ep) {
    std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    bool default_port = (ep.tls && ep.port == 443) || (!ep.tls && ep.port == 80);
    return default_port ? host : host + ":" + std::to_string(ep.port);
}

// Idle connections are shared only among requests under the same address policy: one
// made to an internal address for a request that may reach it must not serve one
// that may not.
std::string pool_key(const Endpoint& ep, AddressPolicy policy) {
    // Scheme and port are part of the key too, so a plain connection is not picked up for a TLS
    // request. The port is written even when it is the default, so an explicit 443 shares
    // connections with an implied one.
    return std::string(policy == AddressPolicy::public_only ? "public:" : "any:") + (ep.tls ? "https://" : "http://") +
           authority(ep);
}

// Text for a failed socket or TLS operation; `where` names the peer for the
// errors a reader wants to trace to one.
Error transport_error(const error_code& ec, const std::string& where, SSL* ssl = nullptr) {
    // Single codes are tested before whole categories. end_of_stream and partial_message belong to
    // the HTTP category, so testing that category first would call a closed connection a malformed
    // answer.
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        return make_error(ErrorKind::timeout, std::string(text_timed_out));
    }
    if (ec == asio::error::connection_refused) {
        return make_error(ErrorKind::connect, std::string(text_connection_refused) + " (" + where + ")");
    }
    if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
        return make_error(ErrorKind::connect, lower_first(ec.message()) + " (" + where + ")");
    }
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data) {
        return make_error(ErrorKind::resolve, "host not found (" + where + ")");
    }
    // The HTTP parser, the socket and the TLS layer each have their own codes for a peer that went
    // away; all five get the same text.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated) {
        return make_error(ErrorKind::io, std::string(text_connection_closed));
    }
    if (ec == bhttp::error::partial_message) {
        return make_error(ErrorKind::io, std::string(text_connection_closed) + " before the answer was complete");
    }
    if (ec.category() == asio::error::get_ssl_category()) {
        // The verify result tells why a certificate was turned down, for example that it has
        // expired. Callers that pass no SSL handle, such as the body reads, get the text of the
        // error code instead.
        if (ssl != nullptr) {
            long result = SSL_get_verify_result(ssl);
            if (result != X509_V_OK) {
                return make_error(ErrorKind::tls, std::string(text_verify_failed) +
                                                      X509_verify_cert_error_string(result) + " (" + where + ")");
            }
        }
        std::string reason = ec.message();
        if (reason.find("certificate verify failed") != std::string::npos) {
            return make_error(ErrorKind::tls, std::string(text_verify_failed) + reason + " (" + where + ")");
        }
        return make_error(ErrorKind::tls, "TLS handshake failed: " + lower_first(reason) + " (" + where + ")");
    }
    // The code named here serves only to get hold of the category, which covers the parser's
    // remaining errors.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
        return make_error(ErrorKind::protocol, "malformed HTTP answer: " + lower_first(ec.message()));
    }
    return make_error(ErrorKind::io, lower_first(ec.message()));
}

// One transport with its read buffer. connect() fills either plain or secure, and tcp() relies on
// one of them being set. The buffer has to stay with the connection, as a read can bring in more
// bytes than the parser has used so far.
struct Connection {
    std::string key;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buffer;
    Clock::time_point idle_since{};
    bool reused = false;

    beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

    // An idle HTTP connection has nothing to read; a readable socket is one the
    // server has closed (or sent something we did not ask for).
    bool looks_alive() {
        // Bytes left over from the last answer would be taken for the start of the next one.
        if (buffer.size() != 0) return false;
        auto& socket = tcp().socket();
        if (!socket.is_open()) return false;
        char byte = 0;
        // MSG_PEEK leaves the byte in place and MSG_DONTWAIT returns at once. A result of 0 means
        // the server closed, 1 means unasked data, and only "would block" counts as alive.
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Decides whether a request may be sent a second time. POST is not listed, because the server may
// have acted on it before the connection broke.
bool is_idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

// Other 3xx codes, such as 304, go to the caller as ordinary answers.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Owned jointly by the client and each open() in progress. The mutex guards idle; executor,
// options and the TLS context are filled in by Client::create before the first request and are
// read without it.
struct ClientState {
    asio::any_io_executor executor;
    ClientOptions options;
    ssl::context tls_context{ssl::context::tls_client};
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle;

    std::unique_ptr<Connection> take_idle(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        auto& list = it->second;
        auto now = Clock::now();
        // Takes from the back, so the most recently used connection is tried first. Those that are
        // too old or no longer alive are destroyed on the way, which closes them.
        while (!list.empty()) {
            auto conn = std::move(list.back());
            list.pop_back();
            if (now - conn->idle_since <= options.max_idle_age && conn->looks_alive()) {
                conn->reused = true;
                return conn;
            }
        }
        return nullptr;
    }

    void give_back(std::unique_ptr<Connection> conn) {
        // A limit of 0 must leave here: 0 >= 0 holds below, and pop_front on an empty deque is
        // undefined.
        if (options.max_idle_per_host == 0) return;
        conn->idle_since = Clock::now();
        std::lock_guard lock(mutex);
        auto& list = idle[conn->key];
        // The front is the oldest entry. With a limit of 2 and two idle connections, the older one
        // is closed and the new one joins at the back.
        if (list.size() >= options.max_idle_per_host) list.pop_front();
        list.push_back(std::move(conn));
    }
};

struct StreamState {
    // Weak, so a stream does not keep the client alive. If the client is gone when the body ends,
    // the connection is closed instead of pooled.
    std::weak_ptr<ClientState> client;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::milliseconds> read_timeout;
    // Tells a read timeout set to nullopt, which means waiting without limit, from one that was
    // not set, where the deadline applies.
    bool use_read_timeout = false;
    std::size_t limit = default_body_limit;
    int status = 0;
    std::string reason;
    Headers headers;
    std::string pending;
    std::size_t delivered = 0;  // body bytes handed out by next_chunk
    bool finished = false;
    std::optional<Error> failed;  // once a read failed, every later read reports it again
    std::array<char, 16 * 1024> chunk{};

    void arm_timer() {
        auto& tcp = conn->tcp();
        // expires_after starts anew with each read and so bounds the silence between reads, while
        // the deadline bounds the exchange as a whole.
        if (use_read_timeout) {
            if (read_timeout) {
                tcp.expires_after(*read_timeout);
            } else {
                tcp.expires_never();
            }
        } else if (deadline) {
            tcp.expires_at(*deadline);
        } else {
            tcp.expires_never();
        }
    }

    void finish() {
        finished = true;
        // Reuse needs an answer read to its end and a server that keeps the connection open.
        // Unread body bytes would otherwise be taken for the next answer's head.
        if (conn && parser && parser->is_done() && parser->keep_alive()) {
            if (auto state = client.lock()) {
                conn->tcp().expires_never();
                state->give_back(std::move(conn));
            }
        }
        // Closes a connection that did not go to the pool; after give_back the pointer is already
        // null.
        conn.reset();
    }

    // Reads some more of the body into `pending`; false once the body has ended.
    Error fail(Error e) {
        // The connection is closed and not pooled, because part of the answer may still be on its
        // way.
        finished = true;
        conn.reset();
        failed = e;
        return e;
    }

    asio::awaitable<std::expected<bool, Error>> read_more() {
        if (failed) co_return std::unexpected(*failed);
        if (finished) co_return false;
        // An answer without a body, or one that the last read completed, ends here. Reading on
        // would wait for bytes that do not come.
        if (parser->is_done()) {
            finish();
            co_return false;
        }
        auto& body = parser->get().body();
        // The parser writes into chunk and lowers body.size to the space left, so pointer and size
        // have to be set again before each read.
        body.data = chunk.data();
        body.size = chunk.size();
        arm_timer();
        error_code ec;
        if (conn->secure) {
            std::tie(ec, std::ignore) =
                co_await bhttp::async_read_some(*conn->secure, conn->buffer, *parser, use_tuple);
        } else {
            std::tie(ec, std::ignore) = co_await bhttp::async_read_some(*conn->plain, conn->buffer, *parser, use_tuple);
        }
        // Reports that chunk is full, not that the read failed; the next call supplies the space
        // again.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected(fail(transport_error(ec, "")));
        // The difference is what was written: 16384 with 16000 left over gives 384 bytes. It can
        // be 0, when a read brought only chunk framing, so true does not promise new data.
        pending.append(chunk.data(), chunk.size() - body.size);
        co_return true;
    }
};

namespace {

// base must be zero in the bits beyond the prefix, or the comparison in v4_kind could not match.
struct V4Block {
    std::uint32_t base;
    int bits;
    std::string_view kind;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// The IPv4 space that is not the public internet (IANA's special-purpose registry).
// The broadcast address comes before the reserved block that holds it, so it is named
// for what it is.
constexpr V4Block v4_blocks[] = {
    {v4(0, 0, 0, 0), 32, "unspecified"},
    {v4(0, 0, 0, 0), 8, "unspecified"},  // "this network"
    {v4(10, 0, 0, 0), 8, "private"},
    {v4(100, 64, 0, 0), 10, "shared"},
    {v4(127, 0, 0, 0), 8, "loopback"},
    {v4(169, 254, 0, 0), 16, "link-local"},  // the cloud metadata address 169.254.169.254 among them
    {v4(172, 16, 0, 0), 12, "private"},
    {v4(192, 0, 0, 0), 24, "reserved"},  // IETF protocol assignments
    {v4(192, 0, 2, 0), 24, "documentation"},
    {v4(192, 168, 0, 0), 16, "private"},
    {v4(198, 18, 0, 0), 15, "reserved"},  // benchmarking
    {v4(198, 51, 100, 0), 24, "documentation"},
    {v4(203, 0, 113, 0), 24, "documentation"},
    {v4(224, 0, 0, 0), 4, "multicast"},
    {v4(255, 255, 255, 255), 32, "broadcast"},
    {v4(240, 0, 0, 0), 4, "reserved"},
};

std::optional<std::string_view> v4_kind(std::uint32_t a) {
    for (const auto& block : v4_blocks) {
        // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 bits gets its mask
        // directly.
        const std::uint32_t mask = block.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - block.bits);
        if ((a & mask) == block.base) return block.kind;
    }
    return std::nullopt;
}

using V6Bytes = asio::ip::address_v6::bytes_type;

// Compares the leading bits of a with prefix, byte by byte. Prefix bytes that are not given count
// as zero, so {} with 96 bits asks for twelve zero bytes.
bool v6_in(const V6Bytes& a, std::initializer_list<unsigned char> prefix, int bits) {
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const unsigned char want = i < prefix.size() ? *(prefix.begin() + i) : 0;
        // A last, partial byte is compared by its high bits. For {0xFC} with 7 bits the mask is
        // 0xFE, so 0xFD matches as well and 0xFE does not.
        const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
        if ((a[i] & mask) != (want & mask)) return false;
    }
    return true;
}

std::uint32_t last_v4(const V6Bytes& a) {
    return (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) | (std::uint32_t{a[14]} << 8) | a[15];
}

}  // namespace

// Names the block an address falls in; nullopt means that none of the blocks listed here holds it.
std::optional<std::string_view> non_public_kind(const asio::ip::address& address) {
    if (address.is_v4()) return v4_kind(address.to_v4().to_uint());
    const V6Bytes a = address.to_v6().to_bytes();
    if (address.to_v6().is_unspecified()) return "unspecified";
    if (address.to_v6().is_loopback()) return "loopback";
    // Forms that reach an IPv4 address: judged by that address.
    if (v6_in(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return v4_kind(last_v4(a));  // IPv4-mapped
    if (v6_in(a, {0x00, 0x64, 0xFF, 0x9B}, 96)) return v4_kind(last_v4(a));                    // NAT64
    // Here a public IPv4 part still gives "reserved", so the block as a whole counts as
    // non-public.
    if (v6_in(a, {}, 96)) return v4_kind(last_v4(a)).value_or("reserved");     // IPv4-compatible, retired
    if (v6_in(a, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return "private";  // local-use NAT64
    if (v6_in(a, {0xFC}, 7)) return "private";                                 // unique local
    if (v6_in(a, {0xFE, 0x80}, 10)) return "link-local";
    if (v6_in(a, {0xFE, 0xC0}, 10)) return "private";  // the old site-local space
    if (v6_in(a, {0xFF}, 8)) return "multicast";
    if (v6_in(a, {0x20, 0x01, 0x0D, 0xB8}, 32)) return "documentation";
    if (v6_in(a, {0x3F, 0xFF}, 20)) return "documentation";
    if (v6_in(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return "reserved";  // discard-only
    return std::nullopt;
}

// The first match wins when a header is repeated. The view points into the response's headers and
// is valid only as long as they are.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

namespace {

// Turns a parsed URL into what the connection and the request line need. open() runs it on the
// first URL and on each redirect target, so a redirect cannot lead to a scheme or form that a
// direct request would be denied.
std::expected<Endpoint, Error> endpoint_of(const platform::url::Url& url) {
    auto bad = [](std::string_view why) {
        return std::unexpected(make_error(ErrorKind::invalid_url, "invalid URL: " + std::string(why)));
    };
    Endpoint ep;
    if (url.scheme() == "https") {
        ep.tls = true;
    } else if (url.scheme() != "http") {
        return bad("unsupported scheme \"" + std::string(url.scheme()) + "\"");
    }
    if (!url.username().empty() || !url.password().empty()) return bad("credentials in URLs are not supported");
    std::string_view host = url.hostname();
    // Without brackets the host can be parsed as an address and given to the certificate check;
    // authority and host_header add them again.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    ep.host = std::string(host);
    ep.port = url.port_number().value_or(ep.tls ? 443 : 80);
    if (ep.port == 0) return bad("port 0");
    // The request line takes path and query but not the fragment. An empty path becomes "/", and
    // "?a=1" becomes "/?a=1".
    ep.target = std::string(url.pathname()) + std::string(url.search());
    if (ep.target.empty() || ep.target.starts_with('?')) ep.target.insert(0, "/");
    return ep;
}

}  // namespace

std::expected<Endpoint, Error> parse_endpoint(std::string_view url) {
    auto parsed = platform::url::parse(url);
    if (!parsed) {
        return std::unexpected(
            make_error(ErrorKind::invalid_url, "invalid URL: " + std::string(parsed.error().message())));
    }
    return endpoint_of(*parsed);
}

ResponseStream::ResponseStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
// Defaulted here, where StreamState is complete, as unique_ptr needs that to delete it. A
// moved-from stream has a null state_, and its accessors and reads must not be called.
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return state_->status; }
const std::string& ResponseStream::reason() const { return state_->reason; }
const Headers& ResponseStream::headers() const { return state_->headers; }

std::optional<std::string_view> ResponseStream::header(std::string_view name) const {
    for (const auto& [key, value] : state_->headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// Takes effect with the next read and from then on replaces the request's deadline, so a
// long-lived stream can go on past it.
void ResponseStream::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
    state_->use_read_timeout = true;
    state_->read_timeout = limit;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> ResponseStream::next_line() {
    auto& s = *state_;
    // Remembers how much of pending was already searched, so a long line that arrives in many
    // reads is not scanned from its start each time.
    std::size_t scanned = 0;
    for (;;) {
        auto newline = s.pending.find('\n', scanned);
        // A line is held to the limit wherever its newline falls, within the read that
        // brought it or after it.
        if ((newline != std::string::npos ? newline : s.pending.size()) > s.limit) {
            co_return std::unexpected(s.fail(make_error(
                ErrorKind::too_large, std::string(text_line_too_large) + std::to_string(s.limit) + " bytes")));
        }
        if (newline != std::string::npos) {
            std::string line = s.pending.substr(0, newline);
            s.pending.erase(0, newline + 1);
            // Stripped after the limit check, so the \r counts: with a limit of 10, nine
            // characters and \r\n fit, ten do not.
            if (line.ends_with('\r')) line.pop_back();
            co_return std::optional<std::string>(std::move(line));
        }
        scanned = s.pending.size();
        auto more = co_await s.read_more();
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) {
            // At the end of the body, text without a final newline is returned as a last line. The
            // empty optional marks the end, whereas a blank line is an optional that holds an
            // empty string.
            if (s.pending.empty()) co_return std::optional<std::string>{};
            std::string line = std::move(s.pending);
            s.pending.clear();
            if (line.ends_with('\r')) line.pop_back();
            co_return std::optional<std::string>(std::move(line));
        }
    }
}

asio::awaitable<std::expected<std::string, Error>> ResponseStream::read_all() {
    auto& s = *state_;
    for (;;) {
        // Tested before each further read, so pending can pass the limit by no more than one chunk
        // of 16 KiB. A body of exactly the limit is accepted.
        if (s.pending.size() > s.limit) {
            co_return std::unexpected(s.fail(make_error(
                ErrorKind::too_large, std::string(text_body_too_large) + std::to_string(s.limit) + " bytes")));
        }
        auto more = co_await s.read_more();
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) break;
    }
    std::string body = std::move(s.pending);
    s.pending.clear();
    co_return body;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> ResponseStream::next_chunk() {
    auto& s = *state_;
    // read_more can succeed without bringing body bytes, so this repeats until there is something
    // to hand out.
    while (s.pending.empty()) {
        auto more = co_await s.read_more();
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) co_return std::optional<std::string>{};
    }
    // The body limit holds for the whole body, however it is taken.
    s.delivered += s.pending.size();
    // The piece is counted before the test, so the one that crosses the limit is not handed out:
    // with a limit of 100 and pieces of 60 and 50, the second makes 110 and fails.
    if (s.delivered > s.limit) {
        co_return std::unexpected(s.fail(
            make_error(ErrorKind::too_large, std::string(text_body_too_large) + std::to_string(s.limit) + " bytes")));
    }
    std::string piece = std::move(s.pending);
    s.pending.clear();
    co_return std::optional<std::string>(std::move(piece));
}

namespace {

template <class Stream>
asio::awaitable<error_code> write_request(Stream& stream, bhttp::request<bhttp::string_body>& req) {
    auto [ec, n] = co_await bhttp::async_write(stream, req, use_tuple);
    (void)n;
    co_return ec;
}

template <class Stream>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)n;
    co_return ec;
}

asio::awaitable<std::expected<tcp::resolver::results_type, Error>> resolve(asio::any_io_executor executor,
                                                                           const Endpoint& ep,
                                                                           Clock::time_point deadline) {
    // The timer's handler shares ownership of the resolver and the flag, because it can still run
    // after this coroutine has ended: cancelling the timer only queues the handler.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    auto expired = std::make_shared<bool>(false);
    timer.async_wait([resolver, expired](const error_code& ec) {
        if (!ec) {
            *expired = true;
            resolver->cancel();
        }
    });
    auto [ec, results] = co_await resolver->async_resolve(ep.host, std::to_string(ep.port), use_tuple);
    timer.cancel();
    // An aborted lookup is a timeout only if the timer caused it; a cancellation from outside goes
    // on to transport_error.
    if (ec == asio::error::operation_aborted && *expired) {
        co_return std::unexpected(make_error(ErrorKind::timeout, std::string(text_timed_out)));
    }
    if (ec) co_return std::unexpected(transport_error(ec, authority(ep)));
    co_return results;
}

// nullopt means the connection may go ahead. Under a policy other than public_only the address is
// not examined.
std::optional<Error> refused(const asio::ip::address& address, AddressPolicy policy) {
    if (policy != AddressPolicy::public_only) return std::nullopt;
    auto kind = non_public_kind(address);
    if (!kind) return std::nullopt;
    return make_error(ErrorKind::refused_address,
                      "refused to connect to " + address.to_string() + " (" + std::string(*kind) + " address)");
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> connect(ClientState& state, const Endpoint& ep,
                                                                           AddressPolicy policy,
                                                                           Clock::time_point deadline) {
    auto conn = std::make_unique<Connection>();
    conn->key = pool_key(ep, policy);
    auto tcp_stream = std::make_unique<beast::tcp_stream>(state.executor);
    tcp_stream->expires_at(deadline);
    const std::string where = authority(ep);
    if (is_ip_literal(ep.host)) {
        tcp::endpoint target(asio::ip::make_address(ep.host), ep.port);
        // A literal address skips the lookup but has to pass the same policy test.
        if (auto no = refused(target.address(), policy)) co_return std::unexpected(std::move(*no));
        auto [ec] = co_await tcp_stream->async_connect(target, use_tuple);
        if (ec) co_return std::unexpected(transport_error(ec, where));
    } else {
        auto results = co_await resolve(state.executor, ep, deadline);
        if (!results) co_return std::unexpected(std::move(results.error()));
        // Every address the name gave is judged, not only the first that answers: the
        // connection may go to any of them.
        for (const auto& entry : *results)
            if (auto no = refused(entry.endpoint().address(), policy)) co_return std::unexpected(std::move(*no));
        // Connects to the very results that were judged, since a second lookup could give other
        // addresses. The deadline set above covers the tries on all of them together.
        auto [ec, connected] = co_await tcp_stream->async_connect(*results, use_tuple);
        (void)connected;
        if (ec) co_return std::unexpected(transport_error(ec, where));
    }
    tcp_stream->socket().set_option(tcp::no_delay(true));
    if (!ep.tls) {
        conn->plain = std::move(tcp_stream);
        co_return conn;
    }
    // The open socket moves into the TLS layer, so tcp_stream must not be used from here on.
    conn->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*tcp_stream), state.tls_context);
    SSL* ssl = conn->secure->native_handle();
    // Peer verification by itself checks the certificate chain, not whom the certificate was
    // issued to. Setting the expected address or name adds that check to the handshake.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(ep.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), ep.host.size());
        // Tells the server which name is wanted, so that one serving several names can choose the
        // certificate. The extension carries host names, so it is not sent for an address.
        SSL_set_tlsext_host_name(ssl, ep.host.c_str());
    }
    beast::get_lowest_layer(*conn->secure).expires_at(deadline);
    auto [ec] = co_await conn->secure->async_handshake(ssl::stream_base::client, use_tuple);
    if (ec) co_return std::unexpected(transport_error(ec, where, ssl));
    co_return conn;
}

struct Attempt {
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
};

// One request on one connection up to the answer's head. `retryable` is set when
// the failure happened on a reused connection before any answer arrived.
asio::awaitable<std::expected<Attempt, Error>> attempt(ClientState& state, const Endpoint& ep, const Request& request,
                                                       Clock::time_point deadline, bool& retryable, bool allow_reuse) {
    retryable = false;
    // Without reuse the pool is passed over, because after one stale connection the other idle
    // ones may be just as stale.
    std::unique_ptr<Connection> conn = allow_reuse ? state.take_idle(pool_key(ep, request.addresses)) : nullptr;
    if (!conn) {
        auto made = co_await connect(state, ep, request.addresses, deadline);
        if (!made) co_return std::unexpected(std::move(made.error()));
        conn = std::move(*made);
    }

    bhttp::request<bhttp::string_body> req;
    req.version(11);
    req.method_string(request.method);
    req.target(ep.target);
    req.set(bhttp::field::host, host_header(ep));
    bool has_agent = false;
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "user-agent")) has_agent = true;
        // insert keeps repeated names as separate fields, where set would replace the earlier one.
        req.insert(name, value);
    }
    if (!has_agent && !state.options.user_agent.empty()) req.set(bhttp::field::user_agent, state.options.user_agent);
    req.body() = request.body;
    // Has to come after the body is set, because it derives Content-Length from it.
    req.prepare_payload();

    auto parser = std::make_unique<Parser>();
    // Lifts the parser's built-in limit; the stream's read methods apply the request's own limit
    // instead.
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    // An answer to HEAD may state a length but carries no body. Without skip the parser would wait
    // for one.
    if (request.method == "HEAD") parser->skip(true);

    // A pooled connection was left without an expiry, so the deadline is set before the write.
    conn->tcp().expires_at(deadline);
    // (Plain ifs, not ?:: see CONTRIBUTING.md, "g++ 12 and coroutines".)
    error_code ec;
    if (conn->secure) {
        ec = co_await write_request(*conn->secure, req);
    } else {
        ec = co_await write_request(*conn->plain, req);
    }
    if (!ec) {
        if (conn->secure) {
            ec = co_await read_head(*conn->secure, conn->buffer, *parser);
        } else {
            ec = co_await read_head(*conn->plain, conn->buffer, *parser);
        }
        // The server may close an idle connection just as the request leaves. Other failures, a
        // timeout among them, are reported at once.
        if (ec && conn->reused &&
            (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)) {
            retryable = is_idempotent(request.method);
        }
    } else if (conn->reused) {
        // A failed write on a reused connection is handled alike whatever its code.
        retryable = is_idempotent(request.method);
    }
    if (ec) co_return std::unexpected(transport_error(ec, authority(ep)));
    co_return Attempt{std::move(conn), std::move(parser)};
}

}  // namespace

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

std::expected<Client, Error> Client::create(asio::any_io_executor executor, ClientOptions options) {
    auto state = std::make_shared<ClientState>();
    state->executor = std::move(executor);
    auto& ctx = state->tls_context;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_verify_mode(ssl::verify_peer);
    error_code ec;
    // A CA given in the options takes the place of the system's store, which is loaded only when
    // there is none.
    if (options.tls.ca_pem) {
        ctx.add_certificate_authority(asio::buffer(*options.tls.ca_pem), ec);
        if (ec) {
            return std::unexpected(
                make_error(ErrorKind::invalid_tls, "cannot load CA certificates: " + lower_first(ec.message())));
        }
    } else {
        ctx.set_default_verify_paths(ec);
        if (ec) {
            return std::unexpected(make_error(ErrorKind::invalid_tls,
                                              "cannot load the system's trusted CAs: " + lower_first(ec.message())));
        }
    }
    if (options.tls.client_cert_pem.has_value() != options.tls.client_key_pem.has_value()) {
        return std::unexpected(
            make_error(ErrorKind::invalid_tls, "a client certificate needs both certificate and key"));
    }
    if (options.tls.client_cert_pem) {
        ctx.use_certificate_chain(asio::buffer(*options.tls.client_cert_pem), ec);
        if (ec) {
            return std::unexpected(
                make_error(ErrorKind::invalid_tls, "cannot load the client certificate: " + lower_first(ec.message())));
        }
        // The certificate is loaded first, so loading the key can already show that the two do not
        // belong together; that case gets its own message below.
        ctx.use_private_key(asio::buffer(*options.tls.client_key_pem), ssl::context::pem, ec);
        if (ec && ec.category() == asio::error::get_ssl_category() &&
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
            return std::unexpected(
                make_error(ErrorKind::invalid_tls, "the client key does not match the client certificate"));
        }
        if (ec) {
            return std::unexpected(
                make_error(ErrorKind::invalid_tls, "cannot load the client key: " + lower_first(ec.message())));
        }
        if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
            // OpenSSL keeps errors in a queue per thread, and one left behind could be reported by
            // a later, unrelated call.
            ERR_clear_error();
            return std::unexpected(
                make_error(ErrorKind::invalid_tls, "the client key does not match the client certificate"));
        }
    }
    state->options = std::move(options);
    return Client(std::move(state));
}

asio::awaitable<std::expected<ResponseStream, Error>> Client::open(Request request) const {
    // Held for the whole call, so that the client may be dropped while it runs.
    std::shared_ptr<ClientState> shared = state_;
    // Fixed once, so connecting, the second try and all redirects share the same time, and so does
    // the body unless a read timeout is set.
    const auto deadline = Clock::now() + request.timeout;
    auto url = platform::url::parse(request.url);
    if (!url) {
        co_return std::unexpected(
            make_error(ErrorKind::invalid_url, "invalid URL: " + std::string(url.error().message())));
    }
    for (int redirects = 0;; ++redirects) {
        auto ep = endpoint_of(*url);
        if (!ep) co_return std::unexpected(std::move(ep.error()));

        bool retryable = false;
        auto got = co_await attempt(*shared, *ep, request, deadline, retryable, true);
        // Runs at most once per hop: the new connection is not marked as reused, so attempt does
        // not ask for another try.
        if (!got && retryable) got = co_await attempt(*shared, *ep, request, deadline, retryable, false);
        if (!got) co_return std::unexpected(std::move(got.error()));

        auto& head = got->parser->get();
        int status = static_cast<int>(head.result_int());
        // For methods other than GET the redirect answer itself goes to the caller.
        if (request.follow_redirects && request.method == "GET" && is_redirect(status)) {
            auto location = head.find(bhttp::field::location);
            if (location == head.end() || location->value().empty()) {
                co_return std::unexpected(make_error(ErrorKind::redirect, "redirect without a Location"));
            }
            // redirects counts those already followed: with a limit of 5, the sixth redirect
            // fails.
            if (redirects >= max_redirects) {
                co_return std::unexpected(
                    make_error(ErrorKind::redirect, "more than " + std::to_string(max_redirects) + " redirects"));
            }
            // Location may be relative and is resolved against the current URL, so "/b" stays on
            // the same host.
            auto next =
                platform::url::parse(std::string_view(location->value().data(), location->value().size()), *url);
            if (!next) {
                co_return std::unexpected(make_error(
                    ErrorKind::redirect, "redirect to an invalid URL: " + std::string(next.error().message())));
            }
            auto next_ep = endpoint_of(*next);
            if (!next_ep) co_return std::unexpected(std::move(next_ep.error()));
            // Credentials meant for one host are not handed to another.
            if (next_ep->host != ep->host || next_ep->port != ep->port || next_ep->tls != ep->tls) {
                // They are erased from the request itself and so stay off even if a later hop
                // leads back to the first host. Going from https to http on one host counts as a
                // change as well.
                std::erase_if(request.headers, [](const auto& h) {
                    return iequals(h.first, "authorization") || iequals(h.first, "cookie");
                });
            }
            url = std::move(*next);
            continue;  // the unread body goes with the dropped connection
        }

        auto state = std::make_unique<StreamState>();
        state->client = shared;
        state->conn = std::move(got->conn);
        // Only the pointer moves, the parser stays where it is, so head still refers to its
        // message and can be read below.
        state->parser = std::move(got->parser);
        state->deadline = deadline;
        state->limit = request.body_limit;
        state->status = status;
        state->reason = std::string(head.reason());
        for (const auto& field : head) {
            state->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        co_return ResponseStream(std::move(state));
    }
}

// Built on open() and read_all(), so the deadline and the body limit of the request hold for the
// body too.
asio::awaitable<std::expected<Response, Error>> Client::send(Request request) const {
    auto stream = co_await open(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_all();
    if (!body) co_return std::unexpected(std::move(body.error()));
    Response response;
    response.status = stream->status();
    response.reason = stream->reason();
    response.headers = stream->headers();
    response.body = std::move(*body);
    co_return response;
}

}  // namespace platform::http
