#pragma once

// Percent-encode sets and the byte-level helpers the parser shares with the host parser.
// Internal to platform/url.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url::detail {

// One bit per percent-encode set; a byte is in a set when its bit is on.
enum EncodeSet : std::uint8_t {
    c0_control_set = 1U << 0,
    fragment_set = 1U << 1,
    query_set = 1U << 2,
    special_query_set = 1U << 3,
    path_set = 1U << 4,
    userinfo_set = 1U << 5,
    component_set = 1U << 6,
};

consteval std::array<std::uint8_t, 128> make_encode_table() {
    std::array<std::uint8_t, 128> t{};
    auto add = [&t](std::string_view chars, std::uint8_t sets) {
        for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
    };
    // Each set contains the previous one, so a character joins its first set and all after.
    constexpr std::uint8_t from_c0 = 0x7F;
    constexpr std::uint8_t from_query = query_set | special_query_set | path_set | userinfo_set | component_set;
    for (unsigned c = 0; c < 0x20; ++c) t[c] = from_c0;
    t[0x7F] = from_c0;
    add(" \"<>", fragment_set | from_query);
    add("`", fragment_set | path_set | userinfo_set | component_set);
    add("#", from_query);
    add("'", special_query_set);
    add("?{}", path_set | userinfo_set | component_set);
    add("/:;=@[\\]^|", userinfo_set | component_set);
    add("$%&+,", component_set);
    return t;
}

inline constexpr std::array<std::uint8_t, 128> encode_table = make_encode_table();

inline constexpr char hex_upper[] = "0123456789ABCDEF";

inline void append_percent(std::string& out, unsigned char b) {
    const char esc[3] = {'%', hex_upper[b >> 4], hex_upper[b & 0xF]};
    out.append(esc, 3);
}

// Length of the well-formed UTF-8 sequence at s[i] (1..4), or 0 when ill-formed; then
// `consumed` is how many bytes one U+FFFD replaces (the maximal subpart, at least 1).
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 < 0x80) {
        consumed = 1;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) break;
        lo = 0x80;
        hi = 0xBF;
    }
    consumed = k;
    return k == need + 1 ? k : 0;
}

// Appends s, UTF-8 percent-encoding every code point in `set` and every non-ASCII one.
inline void append_encoded(std::string& out, std::string_view s, std::uint8_t set) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t run = i;
        while (run < n) {
            const auto b = static_cast<unsigned char>(s[run]);
            if (b >= 0x80 || (encode_table[b] & set) != 0) break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n) break;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            append_percent(out, b);
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        const std::size_t len = utf8_sequence(s, i, consumed);
        if (len == 0) {
            out.append("%EF%BF%BD");
        } else {
            for (std::size_t k = 0; k < len; ++k) append_percent(out, static_cast<unsigned char>(s[i + k]));
        }
        i += consumed;
    }
}

inline constexpr bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline constexpr int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

} // namespace platform::url::detail
