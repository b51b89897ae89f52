#pragma once

// URL parsing and serialisation after the WHATWG URL Standard (the basic URL parser with
// no encoding override and no state override), plus the percent-encoding of one query value.
//
// A parsed Url keeps its serialisation (href) in one string and the components as offsets
// into it, so every getter is a view and parsing costs one allocation for the common case.
// Hosts go through UTS #46 (ICU, non-transitional) with the flags the Standard names.
// Input is UTF-8; ill-formed sequences count as U+FFFD, as the Standard's decoding of the
// input would give.
//
// Only failures are reported, not the Standard's non-fatal validation errors. Of the API
// setters only username and password exist; the parser has no state override otherwise.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// Why a text is not a URL. The message is short and lower case, and never repeats the input
// (it may hold credentials).
class ParseError {
public:
    enum class Kind : std::uint8_t {
        missing_scheme,       // relative reference and no base to resolve it against
        missing_host,         // a special URL, or one with credentials or a port, without host
        invalid_port,         // port with a non-digit or above 65535
        invalid_domain,       // the domain fails UTS #46 processing or comes out empty
        invalid_domain_char,  // a forbidden domain code point
        invalid_host_char,    // a forbidden host code point in an opaque host
        invalid_ipv4,         // a host ending in a number that is no IPv4 address
        invalid_ipv6,         // bad [..] address
        too_long,             // input of 256 MiB or more
    };

    explicit constexpr ParseError(Kind kind) noexcept : kind_(kind) {}
    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string_view message() const noexcept;
    friend constexpr bool operator==(ParseError, ParseError) = default;

private:
    Kind kind_;
};

class Url {
public:
    // The full serialisation.
    [[nodiscard]] std::string_view href() const noexcept { return href_; }
    // The ASCII serialisation of the origin: "scheme://host[:port]" for the web schemes,
    // that of the inner URL for blob: over http(s), else "null".
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::string_view protocol() const noexcept { return slice(0, scheme_end_ + 1); }
    // The scheme without its colon, lower case.
    [[nodiscard]] std::string_view scheme() const noexcept { return slice(0, scheme_end_); }
    [[nodiscard]] std::string_view username() const noexcept;
    [[nodiscard]] std::string_view password() const noexcept;
    // Host and ":port" when there is a port; empty when the URL has no host.
    [[nodiscard]] std::string_view host() const noexcept;
    // Host alone, as serialised (IPv6 in brackets).
    [[nodiscard]] std::string_view hostname() const noexcept { return slice(host_start_, host_end_); }
    // Port digits; empty when the URL has none or its scheme's default.
    [[nodiscard]] std::string_view port() const noexcept;
    [[nodiscard]] std::string_view pathname() const noexcept;
    // "?query" or "" when the query is absent or empty.
    [[nodiscard]] std::string_view search() const noexcept;
    // "#fragment" or "" when the fragment is absent or empty.
    [[nodiscard]] std::string_view hash() const noexcept;

    // Whether the host is non-null: true for "file:///x" too, whose host is empty.
    [[nodiscard]] bool has_host() const noexcept { return has_host_; }
    [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
    [[nodiscard]] bool is_special() const noexcept;
    [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept;

    // A URL without host, with an empty host, or of scheme "file" cannot carry credentials.
    [[nodiscard]] bool cannot_have_credentials() const noexcept;
    // The Standard's username and password setters: the value is percent-encoded with the
    // userinfo set. They return false, changing nothing, when the URL cannot carry credentials
    // (or the value is 256 MiB or more).
    bool set_username(std::string_view value);
    bool set_password(std::string_view value);

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

private:
    friend class Parser;
    Url() = default;

    [[nodiscard]] std::string_view slice(std::uint32_t from, std::uint32_t to) const noexcept {
        return std::string_view(href_).substr(from, to - from);
    }
    [[nodiscard]] std::uint32_t path_end() const noexcept;
    void set_credentials(std::string_view user, std::string_view pass);

    static constexpr std::uint32_t none = UINT32_MAX;

    std::string href_;
    std::uint32_t scheme_end_ = 0;  // offset of the scheme's ':'
    std::uint32_t user_end_ = 0;    // username is [scheme_end_ + 3, user_end_)
    std::uint32_t pass_end_ = 0;    // password is [user_end_ + 1, pass_end_) when pass_end_ > user_end_
    std::uint32_t host_start_ = 0;
    std::uint32_t host_end_ = 0;
    std::uint32_t path_start_ = 0;
    std::uint32_t query_start_ = none;     // offset of '?'
    std::uint32_t fragment_start_ = none;  // offset of '#'
    std::int32_t port_ = -1;
    std::uint8_t scheme_kind_ = 0;
    bool has_host_ = false;
    bool opaque_path_ = false;
};

// Parses an absolute URL.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input);
// Parses input, which may be relative, against base.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, const Url& base);
// Parses base as an absolute URL first, then input against it (the URL constructor's form).
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, std::string_view base);

// Percent-encodes one query parameter value (or name) with the Standard's component
// percent-encode set: everything but ASCII alphanumerics and - . _ ~ ! ' ( ) * travels as
// %XX of its UTF-8 bytes, so ":", "/", "?", "#", "&", "=", "+" and the blank ("%20", not "+"
// as application/x-www-form-urlencoded would write it) can never end or split the value.
// Ill-formed UTF-8 is encoded as U+FFFD.
[[nodiscard]] std::string encode_query_value(std::string_view value);

}  // namespace platform::url
