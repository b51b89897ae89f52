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

// Delimiters that end a component, in the bits above the encode sets, so that one table
// lookup per byte tells both whether to encode it and whether the component ends there.
enum Delimiter : std::uint16_t {
    stop_slash = 1U << 8,
    stop_backslash = 1U << 9,
    stop_question = 1U << 10,
    stop_hash = 1U << 11,
    stop_colon = 1U << 12,
    stop_bracket = 1U << 13,
    stop_at = 1U << 14,
};

consteval std::array<std::uint16_t, 256> make_byte_table() {
    std::array<std::uint16_t, 256> t{};
    auto add = [&t](std::string_view chars, std::uint16_t bits) {
        for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
    };
    // Each set contains the previous one, so a character joins its first set and all after.
    constexpr std::uint16_t all_sets = 0x7F;
    constexpr std::uint16_t from_query = query_set | special_query_set | path_set | userinfo_set | component_set;
    for (unsigned c = 0; c < 0x20; ++c) t[c] = all_sets;
    for (unsigned c = 0x7F; c < 0x100; ++c) t[c] = all_sets;  // DEL and every non-ASCII byte
    add(" \"<>", fragment_set | from_query);
    add("`", fragment_set | path_set | userinfo_set | component_set);
    add("#", from_query);
    add("'", special_query_set);
    add("?{}", path_set | userinfo_set | component_set);
    add("/:;=@[\\]^|", userinfo_set | component_set);
    add("$%&+,", component_set);
    add("/", stop_slash);
    add("\\", stop_backslash);
    add("?", stop_question);
    add("#", stop_hash);
    add(":", stop_colon);
    add("[]", stop_bracket);
    add("@", stop_at);
    return t;
}

inline constexpr std::array<std::uint16_t, 256> byte_table = make_byte_table();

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

// Appends s from offset i up to the first byte among `stops`, UTF-8 percent-encoding every
// code point in `set` and every non-ASCII one; returns the offset of that stop (or s.size()).
inline std::size_t append_encoded_until(std::string& out, std::string_view s, std::size_t i, std::uint16_t set,
                                        std::uint16_t stops) {
    const std::size_t n = s.size();
    const std::uint16_t mask = set | stops;
    while (i < n) {
        std::size_t run = i;
        while (run < n && (byte_table[static_cast<unsigned char>(s[run])] & mask) == 0) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n) break;
        const auto b = static_cast<unsigned char>(s[i]);
        if ((byte_table[b] & stops) != 0) return i;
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
    return n;
}

inline void append_encoded(std::string& out, std::string_view s, std::uint16_t set) {
    append_encoded_until(out, s, 0, set, 0);
}

// First offset from i holding one of `stops`, or s.size().
inline std::size_t find_stop(std::string_view s, std::size_t i, std::uint16_t stops) {
    while (i < s.size() && (byte_table[static_cast<unsigned char>(s[i])] & stops) == 0) ++i;
    return i;
}

inline constexpr bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_hex(char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline constexpr int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

}  // namespace platform::url::detail
