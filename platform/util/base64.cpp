/*
 * Converts between bytes and base64 text in the standard and URL alphabets. The public functions
 * are thin wrappers that pick an alphabet, or its reverse table, and a padding rule, then call one
 * shared encoder or decoder. The tables are built at compile time and never change, so calls share
 * no mutable state and may come in any order.
 */
#include "platform/util/base64.hpp"

#include <array>
#include <cstdint>

namespace platform::util {
namespace {

constexpr std::string_view std_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the alphabet map to -1, "=" included, which is how decode tells them from the
// values 0 to 63.
constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto std_reverse = reverse(std_alphabet);
constexpr auto url_reverse = reverse(url_alphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, the padded
    // length.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The step through unsigned char matters: a negative char would sign-extend and set bits
    // belonging to the neighbouring bytes.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits need two characters, the second ending in four zero bits: "f" (0x66) gives 25
        // and 32, hence "Zg".
        const std::uint32_t v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

enum class Padding { required, optional };

std::optional<std::string> decode(std::string_view text, const std::array<std::int8_t, 256>& table, Padding padding) {
    // Strip the padding first, then the remaining length decides how many bytes the
    // last group carries.
    std::size_t pads = 0;
    while (pads < text.size() && pads < 2 && text[text.size() - 1 - pads] == '=') ++pads;
    if (padding == Padding::required || pads != 0) {
        if (text.size() % 4 != 0) return std::nullopt;
    }
    const std::string_view body = text.substr(0, text.size() - pads);
    const std::size_t rest = body.size() % 4;
    // One leftover character carries six bits, too few for a byte, so "Zm9vY" fails here.
    if (rest == 1) return std::nullopt;
    if (pads != 0 && pads != 4 - rest) return std::nullopt;

    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : body) {
        const int v = table[static_cast<unsigned char>(ch)];
        if (v < 0) return std::nullopt;  // also catches an "=" that is not at the end
        // acc is never cleared. At most 12 of its bits are still pending, and older ones shift
        // harmlessly out of the top of the unsigned value.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits (2 or 4) must be zero, or two texts would decode to one value.
    if (bits != 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, std_alphabet, true); }

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, std_reverse, Padding::required); }

std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, url_alphabet, pad); }

std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, url_reverse, Padding::optional);
}

}  // namespace platform::util
