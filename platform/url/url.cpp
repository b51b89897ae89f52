#include "platform/url/url.hpp"

#include "platform/url/encoding.hpp"
#include "platform/url/host.hpp"

#include <charconv>
#include <cstring>

namespace platform::url {

namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using Kind = ParseError::Kind;

enum SchemeKind : std::uint8_t { other = 0, http, https, ws, wss, ftp, file };

SchemeKind classify_scheme(std::string_view s) {
    switch (s.size()) {
    case 2:
        if (s == "ws") return ws;
        break;
    case 3:
        if (s == "wss") return wss;
        if (s == "ftp") return ftp;
        break;
    case 4:
        if (s == "http") return http;
        if (s == "file") return file;
        break;
    case 5:
        if (s == "https") return https;
        break;
    default:
        break;
    }
    return other;
}

int default_port(std::uint8_t kind) {
    switch (kind) {
    case http:
    case ws:
        return 80;
    case https:
    case wss:
        return 443;
    case ftp:
        return 21;
    default:
        return -1;
    }
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The rest of the input starts with a drive letter that is a whole segment.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
    auto dot = [](std::string_view t) {
        return t == "." || (t.size() == 3 && t[0] == '%' && t[1] == '2' && (t[2] | 0x20) == 'e');
    };
    switch (s.size()) {
    case 2:
        return s == "..";
    case 4:
        return dot(s.substr(0, 1)) ? dot(s.substr(1)) : (dot(s.substr(0, 3)) && dot(s.substr(3)));
    case 6:
        return dot(s.substr(0, 3)) && dot(s.substr(3));
    default:
        return false;
    }
}

constexpr bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
constexpr bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Inputs (and credential values) are limited so that every offset fits the 32-bit fields
// even after percent-encoding has tripled them and a base has been copied in.
constexpr std::size_t max_input = std::size_t{1} << 28;

}  // namespace

std::string_view ParseError::message() const noexcept {
    switch (kind_) {
    case Kind::missing_scheme:
        return "relative URL without a base";
    case Kind::missing_host:
        return "empty host";
    case Kind::invalid_port:
        return "invalid port number";
    case Kind::invalid_domain:
        return "invalid international domain name";
    case Kind::invalid_domain_char:
        return "invalid domain character";
    case Kind::invalid_host_char:
        return "invalid host character";
    case Kind::invalid_ipv4:
        return "invalid IPv4 address";
    case Kind::invalid_ipv6:
        return "invalid IPv6 address";
    case Kind::too_long:
        return "URL too long";
    }
    return "invalid URL";
}

// The basic URL parser, writing the serialisation as it goes: components arrive in the
// order they are serialised, so everything but path shortening and the "/." marker of a
// host-less path that starts with an empty segment is an append.
class Parser {
public:
    Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

    std::expected<Url, ParseError> run();

private:
    enum class State : std::uint8_t {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
        done,
    };

    static constexpr int eof = -1;
    [[nodiscard]] int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : eof; }
    [[nodiscard]] int c() const { return at(p_); }
    [[nodiscard]] bool is_slash(int ch) const { return ch == '/' || (special_ && ch == '\\'); }
    [[nodiscard]] std::uint32_t pos() const { return static_cast<std::uint32_t>(out().size()); }
    std::string& out() { return url_.href_; }
    [[nodiscard]] const std::string& out() const { return url_.href_; }

    void set_scheme(std::uint8_t kind) {
        url_.scheme_end_ = pos() - 1;
        url_.scheme_kind_ = kind;
        special_ = kind != other;
        url_.user_end_ = url_.pass_end_ = url_.host_start_ = url_.host_end_ = pos();
    }
    void set_scheme_from_base() {
        if (!out().empty()) return;
        out().append(base_->protocol());
        set_scheme(base_->scheme_kind_);
    }
    void begin_authority() {
        out().append("//");
        url_.has_host_ = true;
        url_.user_end_ = url_.pass_end_ = url_.host_start_ = url_.host_end_ = pos();
    }
    // Base's credentials, host and port; the scheme written so far is base's.
    void copy_base_authority() {
        const Url& b = *base_;
        url_.has_host_ = b.has_host_;
        if (!b.has_host_) return;
        out().append(b.slice(b.scheme_end_ + 1, b.path_start_));
        url_.user_end_ = b.user_end_;
        url_.pass_end_ = b.pass_end_;
        url_.host_start_ = b.host_start_;
        url_.host_end_ = b.host_end_;
        url_.port_ = b.port_;
    }
    void start_path() {
        if (path_started_) return;
        path_started_ = true;
        url_.path_start_ = pos();
    }
    void copy_base_path() {
        start_path();
        out().append(base_->pathname());
    }
    void copy_base_query() {
        const Url& b = *base_;
        if (b.query_start_ == Url::none) return;
        url_.query_start_ = pos();
        out().append(b.slice(b.query_start_, b.fragment_start_ == Url::none ? static_cast<std::uint32_t>(b.href_.size())
                                                                            : b.fragment_start_));
    }
    void begin_query() {
        start_path();
        url_.query_start_ = pos();
        out().push_back('?');
        state_ = State::query;
    }
    void begin_fragment() {
        start_path();
        url_.fragment_start_ = pos();
        out().push_back('#');
        state_ = State::fragment;
    }
    // Removes the last path segment, but never a file URL's lone drive letter.
    void shorten_path() {
        const std::string_view path = std::string_view(out()).substr(url_.path_start_);
        if (url_.scheme_kind_ == file && path.size() == 3 && is_ascii_alpha(path[1]) && path[2] == ':') return;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) out().resize(url_.path_start_ + slash);
    }
    // Delimiters that end an authority or a path segment: '\' ends them too in special URLs.
    [[nodiscard]] std::uint16_t slash_stops() const {
        return detail::stop_slash | (special_ ? detail::stop_backslash : 0);
    }

    std::optional<ParseError> step();

    std::string_view in_;
    const Url* base_;
    Url url_;
    std::size_t p_ = 0;
    State state_ = State::scheme_start;
    bool special_ = false;
    bool path_started_ = false;
};

std::optional<ParseError> Parser::step() {
    switch (state_) {
    case State::scheme_start:
        state_ = (p_ < in_.size() && is_ascii_alpha(in_[p_])) ? State::scheme : State::no_scheme;
        return std::nullopt;

    case State::scheme: {
        std::size_t q = p_;
        while (q < in_.size()) {
            const char ch = in_[q];
            if (!(is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.')) break;
            ++q;
        }
        if (at(q) != ':') {
            state_ = State::no_scheme;
            p_ = 0;
            return std::nullopt;
        }
        out().append(in_.data() + p_, q - p_ + 1);
        for (char& ch : out()) ch = ascii_lower(ch);
        set_scheme(classify_scheme(std::string_view(out()).substr(0, q - p_)));
        p_ = q + 1;
        if (url_.scheme_kind_ == file) {
            state_ = State::file;
        } else if (special_ && base_ != nullptr && base_->scheme() == url_.scheme()) {
            state_ = State::special_relative_or_authority;
        } else if (special_) {
            state_ = State::special_authority_slashes;
        } else if (c() == '/') {
            state_ = State::path_or_authority;
            ++p_;
        } else {
            url_.opaque_path_ = true;
            start_path();
            state_ = State::opaque_path;
        }
        return std::nullopt;
    }

    case State::no_scheme:
        if (base_ == nullptr || (base_->opaque_path_ && c() != '#')) return ParseError(Kind::missing_scheme);
        if (base_->opaque_path_) {
            set_scheme_from_base();
            url_.opaque_path_ = true;
            copy_base_path();
            copy_base_query();
            ++p_;
            begin_fragment();
        } else {
            state_ = base_->scheme_kind_ == file ? State::file : State::relative;
        }
        return std::nullopt;

    case State::special_relative_or_authority:
        if (c() == '/' && at(p_ + 1) == '/') {
            p_ += 2;
            state_ = State::special_authority_ignore_slashes;
        } else {
            state_ = State::relative;
        }
        return std::nullopt;

    case State::path_or_authority:
        if (c() == '/') {
            ++p_;
            state_ = State::authority;
        } else {
            state_ = State::path;
        }
        return std::nullopt;

    case State::relative: {
        set_scheme_from_base();
        const int ch = c();
        if (is_slash(ch)) {
            ++p_;
            state_ = State::relative_slash;
            return std::nullopt;
        }
        copy_base_authority();
        copy_base_path();
        if (ch == '?') {
            ++p_;
            begin_query();
        } else if (ch == '#') {
            copy_base_query();
            ++p_;
            begin_fragment();
        } else if (ch != eof) {
            shorten_path();
            state_ = State::path;
        } else {
            copy_base_query();
            state_ = State::done;
        }
        return std::nullopt;
    }

    case State::relative_slash:
        if (special_ && (c() == '/' || c() == '\\')) {
            ++p_;
            state_ = State::special_authority_ignore_slashes;
        } else if (c() == '/') {
            ++p_;
            state_ = State::authority;
        } else {
            copy_base_authority();
            state_ = State::path;
        }
        return std::nullopt;

    case State::special_authority_slashes:
        if (c() == '/' && at(p_ + 1) == '/') p_ += 2;
        state_ = State::special_authority_ignore_slashes;
        return std::nullopt;

    case State::special_authority_ignore_slashes:
        while (c() == '/' || c() == '\\') ++p_;
        state_ = State::authority;
        return std::nullopt;

    case State::authority: {
        begin_authority();
        const std::uint16_t stops = slash_stops() | detail::stop_question | detail::stop_hash;
        std::size_t end = detail::find_stop(in_, p_, stops | detail::stop_at);
        std::size_t at_sign = std::string_view::npos;
        while (end < in_.size() && in_[end] == '@') {
            at_sign = end - p_;
            end = detail::find_stop(in_, end + 1, stops | detail::stop_at);
        }
        const std::string_view authority = in_.substr(p_, end - p_);
        if (at_sign != std::string_view::npos) {
            // Everything before the last '@' is user info; earlier '@'s are encoded with it.
            if (at_sign + 1 == authority.size()) return ParseError(Kind::missing_host);
            const std::string_view creds = authority.substr(0, at_sign);
            const std::size_t colon = creds.find(':');
            append_encoded(out(), creds.substr(0, colon), detail::userinfo_set);
            url_.user_end_ = pos();
            url_.pass_end_ = pos();
            if (colon != std::string_view::npos && colon + 1 < creds.size()) {
                out().push_back(':');
                append_encoded(out(), creds.substr(colon + 1), detail::userinfo_set);
                url_.pass_end_ = pos();
            }
            if (url_.pass_end_ > url_.scheme_end_ + 3) out().push_back('@');
            url_.host_start_ = url_.host_end_ = pos();
            p_ += at_sign + 1;
        }
        state_ = State::host;
        return std::nullopt;
    }

    case State::host: {
        // The host ends at ':' (a port follows), except within brackets, or at the path.
        const std::uint16_t stops = slash_stops() | detail::stop_question | detail::stop_hash;
        std::size_t q = p_;
        bool in_brackets = false;
        while (true) {
            q = detail::find_stop(in_, q, stops | detail::stop_colon | detail::stop_bracket);
            if (q == in_.size()) break;
            const char ch = in_[q];
            if (ch == '[')
                in_brackets = true;
            else if (ch == ']')
                in_brackets = false;
            else if (ch != ':' || !in_brackets)
                break;
            ++q;
        }
        const std::string_view buffer = in_.substr(p_, q - p_);
        const bool to_port = at(q) == ':';
        if (buffer.empty() && (to_port || special_)) return ParseError(Kind::missing_host);
        if (auto err = detail::parse_host(buffer, special_, out())) return err;
        url_.host_end_ = pos();
        p_ = to_port ? q + 1 : q;
        state_ = to_port ? State::port : State::path_start;
        return std::nullopt;
    }

    case State::port: {
        std::size_t q = p_;
        std::uint32_t value = 0;
        while (q < in_.size() && is_ascii_digit(in_[q])) {
            value = value * 10 + static_cast<std::uint32_t>(in_[q] - '0');
            if (value > 65535) return ParseError(Kind::invalid_port);
            ++q;
        }
        const int end = at(q);
        if (!(end == eof || end == '?' || end == '#' || is_slash(end))) return ParseError(Kind::invalid_port);
        if (q > p_ && static_cast<int>(value) != default_port(url_.scheme_kind_)) {
            url_.port_ = static_cast<std::int32_t>(value);
            char digits[8];
            const auto res = std::to_chars(digits, digits + sizeof digits, value);
            out().push_back(':');
            out().append(digits, res.ptr);
        }
        p_ = q;
        state_ = State::path_start;
        return std::nullopt;
    }

    case State::file: {
        if (out().empty()) {
            out().append("file:");
            set_scheme(file);
        }
        begin_authority();
        const int ch = c();
        if (ch == '/' || ch == '\\') {
            ++p_;
            state_ = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_kind_ == file) {
            out().append(base_->hostname());
            url_.host_end_ = pos();
            copy_base_path();
            if (ch == '?') {
                ++p_;
                begin_query();
            } else if (ch == '#') {
                copy_base_query();
                ++p_;
                begin_fragment();
            } else if (ch != eof) {
                if (!starts_with_windows_drive_letter(in_.substr(p_)))
                    shorten_path();
                else
                    out().resize(url_.path_start_);
                state_ = State::path;
            } else {
                copy_base_query();
                state_ = State::done;
            }
        } else {
            state_ = State::path;
        }
        return std::nullopt;
    }

    case State::file_slash:
        if (c() == '/' || c() == '\\') {
            ++p_;
            state_ = State::file_host;
            return std::nullopt;
        }
        if (base_ != nullptr && base_->scheme_kind_ == file) {
            out().append(base_->hostname());
            url_.host_end_ = pos();
            const std::string_view base_path = base_->pathname();
            const bool base_drive = base_path.size() >= 3 && is_ascii_alpha(base_path[1]) && base_path[2] == ':' &&
                                    (base_path.size() == 3 || base_path[3] == '/');
            if (!starts_with_windows_drive_letter(in_.substr(p_)) && base_drive) {
                start_path();
                out().append(base_path.substr(0, 3));
            }
        }
        state_ = State::path;
        return std::nullopt;

    case State::file_host: {
        const std::size_t q = detail::find_stop(
            in_, p_, detail::stop_slash | detail::stop_backslash | detail::stop_question | detail::stop_hash);
        const std::string_view buffer = in_.substr(p_, q - p_);
        if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment, not a host.
            state_ = State::path;
            return std::nullopt;
        }
        if (!buffer.empty()) {
            const std::uint32_t mark = pos();
            if (auto err = detail::parse_host(buffer, true, out())) return err;
            if (std::string_view(out()).substr(mark) == "localhost") out().resize(mark);
            url_.host_end_ = pos();
        }
        p_ = q;
        state_ = State::path_start;
        return std::nullopt;
    }

    case State::path_start: {
        const int ch = c();
        if (special_) {
            state_ = State::path;
            if (ch == '/' || ch == '\\') ++p_;
        } else if (ch == '?') {
            ++p_;
            begin_query();
        } else if (ch == '#') {
            ++p_;
            begin_fragment();
        } else if (ch != eof) {
            state_ = State::path;
            if (ch == '/') ++p_;
        } else {
            state_ = State::done;
        }
        return std::nullopt;
    }

    case State::path: {
        start_path();
        const std::uint32_t seg_start = pos();
        out().push_back('/');
        const std::size_t q = detail::append_encoded_until(out(), in_, p_, detail::path_set,
                                                           slash_stops() | detail::stop_question | detail::stop_hash);
        const std::string_view seg = std::string_view(out()).substr(seg_start + 1);
        const int ch = at(q);
        const bool slash = is_slash(ch);
        if (is_double_dot(seg)) {
            out().resize(seg_start);
            shorten_path();
            if (!slash) out().push_back('/');
        } else if (is_single_dot(seg)) {
            out().resize(seg_start);
            if (!slash) out().push_back('/');
        } else if (url_.scheme_kind_ == file && seg_start == url_.path_start_ && is_windows_drive_letter(seg)) {
            out()[seg_start + 2] = ':';
        }
        p_ = q + 1;
        if (ch == eof)
            state_ = State::done;
        else if (ch == '?')
            begin_query();
        else if (ch == '#')
            begin_fragment();
        return std::nullopt;
    }

    case State::opaque_path: {
        const std::size_t q = detail::append_encoded_until(out(), in_, p_, detail::c0_control_set,
                                                           detail::stop_question | detail::stop_hash);
        p_ = q + 1;
        const int ch = at(q);
        if (ch == eof)
            state_ = State::done;
        else if (ch == '?')
            begin_query();
        else
            begin_fragment();
        return std::nullopt;
    }

    case State::query: {
        const std::size_t q = detail::append_encoded_until(
            out(), in_, p_, special_ ? detail::special_query_set : detail::query_set, detail::stop_hash);
        p_ = q + 1;
        if (q < in_.size())
            begin_fragment();
        else
            state_ = State::done;
        return std::nullopt;
    }

    case State::fragment:
        detail::append_encoded_until(out(), in_, p_, detail::fragment_set, 0);
        state_ = State::done;
        return std::nullopt;

    case State::done:
        return std::nullopt;
    }
    return std::nullopt;
}

std::expected<Url, ParseError> Parser::run() {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    std::size_t b = 0;
    std::size_t e = in_.size();
    while (b < e && is_c0_or_space(in_[b])) ++b;
    while (e > b && is_c0_or_space(in_[e - 1])) --e;
    in_ = in_.substr(b, e - b);
    if (in_.size() > max_input) return std::unexpected(ParseError(Kind::too_long));
    std::string cleaned;
    if (std::memchr(in_.data(), '\t', in_.size()) != nullptr || std::memchr(in_.data(), '\n', in_.size()) != nullptr ||
        std::memchr(in_.data(), '\r', in_.size()) != nullptr) {
        cleaned.reserve(in_.size());
        for (char k : in_) {
            if (!is_tab_or_newline(k)) cleaned.push_back(k);
        }
        in_ = cleaned;
    }
    out().reserve(in_.size() + (base_ != nullptr ? base_->href_.size() : 0) + 8);

    while (state_ != State::done) {
        if (auto err = step()) return std::unexpected(*err);
    }
    start_path();

    // A host-less URL whose path starts with an empty segment would read back as having a
    // host; "/." in front keeps it a path.
    const std::uint32_t ps = url_.path_start_;
    if (!url_.has_host_ && !url_.opaque_path_ && out().size() >= ps + 2 && out()[ps] == '/' && out()[ps + 1] == '/') {
        out().insert(ps, "/.");
        url_.path_start_ += 2;
        if (url_.query_start_ != Url::none) url_.query_start_ += 2;
        if (url_.fragment_start_ != Url::none) url_.fragment_start_ += 2;
    }
    return std::move(url_);
}

// ---- Url --------------------------------------------------------------------------------

std::uint32_t Url::path_end() const noexcept {
    if (query_start_ != none) return query_start_;
    if (fragment_start_ != none) return fragment_start_;
    return static_cast<std::uint32_t>(href_.size());
}

std::string_view Url::username() const noexcept {
    return has_host_ ? slice(scheme_end_ + 3, user_end_) : std::string_view{};
}

std::string_view Url::password() const noexcept {
    return has_host_ && pass_end_ > user_end_ ? slice(user_end_ + 1, pass_end_) : std::string_view{};
}

std::string_view Url::host() const noexcept { return has_host_ ? slice(host_start_, path_start_) : std::string_view{}; }

std::string_view Url::port() const noexcept {
    return port_ >= 0 ? slice(host_end_ + 1, path_start_) : std::string_view{};
}

std::string_view Url::pathname() const noexcept { return slice(path_start_, path_end()); }

std::string_view Url::search() const noexcept {
    if (query_start_ == none) return {};
    const std::uint32_t end = fragment_start_ != none ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
    return end - query_start_ > 1 ? slice(query_start_, end) : std::string_view{};
}

std::string_view Url::hash() const noexcept {
    if (fragment_start_ == none || href_.size() - fragment_start_ <= 1) return {};
    return slice(fragment_start_, static_cast<std::uint32_t>(href_.size()));
}

bool Url::is_special() const noexcept { return scheme_kind_ != other; }

std::optional<std::uint16_t> Url::port_number() const noexcept {
    if (port_ < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
}

std::string Url::origin() const {
    switch (scheme_kind_) {
    case http:
    case https:
    case ws:
    case wss:
    case ftp: {
        std::string o(protocol());
        o.append("//");
        o.append(host());
        return o;
    }
    default:
        break;
    }
    if (scheme() == "blob") {
        const auto inner = parse(pathname());
        if (inner && (inner->scheme_kind_ == http || inner->scheme_kind_ == https)) return inner->origin();
    }
    return "null";
}

bool Url::cannot_have_credentials() const noexcept {
    return !has_host_ || host_start_ == host_end_ || scheme_kind_ == file;
}

void Url::set_credentials(std::string_view user, std::string_view pass) {
    std::string next;
    next.reserve(href_.size() + user.size() + pass.size() + 2);
    next.append(href_, 0, scheme_end_ + 3);
    next.append(user);
    const auto new_user_end = static_cast<std::uint32_t>(next.size());
    auto new_pass_end = new_user_end;
    if (!pass.empty()) {
        next.push_back(':');
        next.append(pass);
        new_pass_end = static_cast<std::uint32_t>(next.size());
    }
    if (!user.empty() || !pass.empty()) next.push_back('@');
    const auto new_host_start = static_cast<std::uint32_t>(next.size());
    next.append(href_, host_start_);
    const std::int64_t delta = static_cast<std::int64_t>(new_host_start) - host_start_;
    auto shift = [delta](std::uint32_t& v) { v = static_cast<std::uint32_t>(v + delta); };
    shift(host_start_);
    shift(host_end_);
    shift(path_start_);
    if (query_start_ != none) shift(query_start_);
    if (fragment_start_ != none) shift(fragment_start_);
    user_end_ = new_user_end;
    pass_end_ = new_pass_end;
    href_ = std::move(next);
}

bool Url::set_username(std::string_view value) {
    if (cannot_have_credentials() || value.size() > max_input) return false;
    std::string user;
    append_encoded(user, value, detail::userinfo_set);
    const std::string pass(password());
    set_credentials(user, pass);
    return true;
}

bool Url::set_password(std::string_view value) {
    if (cannot_have_credentials() || value.size() > max_input) return false;
    std::string pass;
    append_encoded(pass, value, detail::userinfo_set);
    const std::string user(username());
    set_credentials(user, pass);
    return true;
}

// ---- free functions ---------------------------------------------------------------------

std::expected<Url, ParseError> parse(std::string_view input) { return Parser(input, nullptr).run(); }

std::expected<Url, ParseError> parse(std::string_view input, const Url& base) { return Parser(input, &base).run(); }

std::expected<Url, ParseError> parse(std::string_view input, std::string_view base) {
    const auto parsed_base = parse(base);
    if (!parsed_base) return std::unexpected(parsed_base.error());
    return parse(input, *parsed_base);
}

std::string encode_query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size() + value.size() / 2);
    append_encoded(out, value, detail::component_set);
    return out;
}

}  // namespace platform::url
