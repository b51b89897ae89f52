/*
 * Parses the host of a URL and appends its serialised form to a string the caller owns. parse_host
 * picks the route: brackets lead to IPv6, a host of a non-special URL is checked and
 * percent-encoded, and the rest goes through parse_domain, which may still turn it into an IPv4
 * address. ICU is used only for non-ASCII names and ACE labels. An empty optional means success
 * from parse_host and parse_domain but failure from the number and address parsers. On every error
 * the output string is left at the length it came in with.
 */
#include "platform/url/host.hpp"

#include "platform/url/encoding.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::url::detail {
namespace {

using Kind = ParseError::Kind;

// Forbidden host code points (all ASCII). Forbidden domain code points add the C0 controls,
// '%' and DEL.
enum : std::uint8_t { forbidden_host = 1, forbidden_domain = 2 };

consteval std::array<std::uint8_t, 256> make_forbidden_table() {
    std::array<std::uint8_t, 256> t{};
    // The length of 17 is given explicitly because the list starts with a NUL; without it the view
    // would end there and be empty.
    for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
        t[static_cast<unsigned char>(c)] = forbidden_host | forbidden_domain;
    }
    for (unsigned c = 0; c <= 0x1F; ++c) t[c] |= forbidden_domain;
    t['%'] |= forbidden_domain;
    t[0x7F] |= forbidden_domain;
    return t;
}

constexpr std::array<std::uint8_t, 256> forbidden_table = make_forbidden_table();

// '%' passes here but not in is_forbidden_domain, so a host of a non-special URL may contain
// percent escapes.
constexpr bool is_forbidden_host(char c) {
    return (forbidden_table[static_cast<unsigned char>(c)] & forbidden_host) != 0;
}
constexpr bool is_forbidden_domain(char c) {
    return (forbidden_table[static_cast<unsigned char>(c)] & forbidden_domain) != 0;
}

// ---- IPv6 -------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // piece is the index of the next 16-bit group to fill. A "::" takes one group itself, and
    // compress is the index just after it, or -1 if there was none.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    // Bytes are widened to 0..255, so -1 can only mean the end of the input, even if it contains a
    // NUL.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        // The colon after a group is consumed further down, so one seen here is the second of a
        // "::". Only one "::" is allowed, as two would leave their lengths ambiguous.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < n && is_ascii_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so step back and read them again. The address fills two pieces, hence the
            // limit of 6 on piece.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (p >= n || !is_ascii_digit(in[p])) return std::nullopt;
                while (p < n && is_ascii_digit(in[p])) {
                    const int number = in[p] - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share a piece: 192 and 168 give 192 * 256 + 168 = 49320, which is
                // 0xC0A8. The piece starts at zero, and the index moves on after the second and
                // fourth number.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end is an error: "1:" fails here, while "1::" still has its
            // second colon to read.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the groups read after "::" to the end, last one first, leaving zeros in the gap.
        // "1::2:3" is stored as 1, 0, 2, 3 with compress 2 and piece 4; two swaps put 3 at index 7
        // and 2 at index 6.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Digits come out lowest first and are written back in reverse, without leading zeros: 0x0db8
// gives "db8". The do-while makes zero print as "0", and 16 bits never need more than the 4
// characters of buf.
void append_hex(std::string& out, std::uint16_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[4];
    int len = 0;
    do {
        buf[len++] = digits[v & 0xF];
        v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    while (len > 0) out.push_back(buf[--len]);
}

void serialise_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
    // keeps the first of equally long runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    out.push_back('[');
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // An earlier piece has already written its trailing colon, so one more completes "::";
            // only a run at the very start must write both.
            out.append(i == 0 ? "::" : ":");
            i += best - 1;
            continue;
        }
        append_hex(out, a[static_cast<std::size_t>(i)]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
}

// ---- IPv4 -------------------------------------------------------------------------------

// Values past 2^32 saturate: any such part already makes the address invalid.
constexpr std::uint64_t ipv4_cap = std::uint64_t{1} << 40;

// The prefix selects the base: "0x10" is 16, "010" is 8, and "08" fails since 8 is no octal digit.
// A bare "0x" has no digits left and counts as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned d = 0;
        if (radix == 16 && is_ascii_hex(c))
            d = static_cast<unsigned>(hex_value(c));
        else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix)
            d = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        value = value * radix + d;
        // Clamping after each digit keeps the next multiplication by at most 16 far below 64 bits,
        // while the cap still exceeds every limit parse_ipv4 tests against.
        if (value > ipv4_cap) value = ipv4_cap;
    }
    return value;
}

// Decides whether a domain has to be an IPv4 address, looking only at the last label after
// dropping one trailing dot.
bool ends_in_number(std::string_view s) {
    if (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
        if (s.empty()) return false;
    }
    const std::size_t dot = s.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 4) return std::nullopt;
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

void serialise_ipv4(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.append(std::to_string((v >> shift) & 0xFF));
        if (shift != 0) out.push_back('.');
    }
}

// ---- domains ----------------------------------------------------------------------------

const UIDNA* uts46() {
    // CheckBidi and CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off
    // (those last three are error bits we ignore below). The instance is immutable and safe
    // to share between threads.
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* idna = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        // The result is kept for the life of the process: a failed open is not retried, and each
        // later call gets the null pointer.
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool domain_to_ascii_icu(std::string_view domain, std::string& out) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return false;
    std::array<char, 256> stack;
    std::vector<char> heap;
    char* dest = stack.data();
    int32_t capacity = static_cast<int32_t>(stack.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Reset for each attempt, because ICU functions do nothing when the status passed in
        // already holds a failure. After an overflow, len is the size needed, so the second
        // attempt fits.
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), dest,
                                                   capacity, &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            heap.resize(static_cast<std::size_t>(len));
            dest = heap.data();
            capacity = len;
            continue;
        }
        // A name that maps to nothing is an error too, although ICU may report success for it.
        if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0 || len == 0) return false;
        out.append(dest, static_cast<std::size_t>(len));
        return true;
    }
    return false;
}

bool has_ace_label(std::string_view d) {
    std::size_t start = 0;
    while (start < d.size()) {
        if (d.size() - start >= 4 && (d[start] | 0x20) == 'x' && (d[start + 1] | 0x20) == 'n' && d[start + 2] == '-' &&
            d[start + 3] == '-') {
            return true;
        }
        const std::size_t dot = d.find('.', start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

void percent_decode(std::string_view in, std::string& out) {
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Malformed escapes are copied unchanged, and their '%' is rejected later as a forbidden
        // character. Decoding is a single pass: "%2541" gives "%41", not "A".
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
}

std::optional<ParseError> parse_domain(std::string_view input, std::string& out) {
    const std::size_t mark = out.size();
    // Fast path, the common case: ASCII without percent signs or ACE labels, for which
    // UTS #46 (without the STD3 rules) only maps upper case to lower case.
    out.resize(mark + input.size());
    // Taken after the resize, which may move the string's buffer.
    char* d = out.data() + mark;
    unsigned high = 0;
    bool ace = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        high |= static_cast<unsigned char>(c);
        d[i] = ascii_lower(c);
        // An ACE label ("xn--" after the start or a dot) needs the full processing.
        if (c == '-' && i >= 3 && d[i - 1] == '-' && d[i - 2] == 'n' && d[i - 3] == 'x' &&
            (i == 3 || d[i - 4] == '.')) {
            ace = true;
        }
    }
    if ((high & 0x80) != 0 || ace || std::memchr(input.data(), '%', input.size()) != nullptr) {
        out.resize(mark);
        std::string decoded;
        std::string_view domain = input;
        if (domain.find('%') != std::string_view::npos) {
            percent_decode(input, decoded);
            domain = decoded;
        }
        bool ascii = true;
        // Tested on the decoded text, since an ASCII input such as "%C3%BC" can decode to
        // non-ASCII bytes.
        for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii && !has_ace_label(domain)) {
            for (char c : domain) out.push_back(ascii_lower(c));
        } else if (!domain_to_ascii_icu(domain, out)) {
            return ParseError(Kind::invalid_domain);
        }
    }
    const std::string_view ascii_domain = std::string_view(out).substr(mark);
    // Checks the result, not the input, so characters that appear only through decoding or mapping
    // are caught as well: "%2F" becomes '/' and is refused.
    for (char c : ascii_domain) {
        if (is_forbidden_domain(c)) {
            out.resize(mark);
            return ParseError(Kind::invalid_domain_char);
        }
    }
    if (ends_in_number(ascii_domain)) {
        const auto v4 = parse_ipv4(ascii_domain);
        // ascii_domain points into out, so the address is parsed before the name is cut off and
        // replaced by its dotted form.
        out.resize(mark);
        if (!v4) return ParseError(Kind::invalid_ipv4);
        serialise_ipv4(out, *v4);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return ParseError(Kind::invalid_ipv6);
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return ParseError(Kind::invalid_ipv6);
        serialise_ipv6(out, *address);
        return std::nullopt;
    }
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host(c)) return ParseError(Kind::invalid_host_char);
        }
        // Letter case and existing escapes are kept, as the set covers only control characters,
        // DEL and non-ASCII bytes.
        append_encoded(out, input, c0_control_set);
        return std::nullopt;
    }
    return parse_domain(input, out);
}

}  // namespace platform::url::detail
