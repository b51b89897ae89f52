#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::util {

// RFC 4648 base64 (alphabet "+/") and base64url (alphabet "-_").
//
// Decoding is strict and returns nullopt for anything an encoder would not produce:
// characters outside the alphabet (whitespace included), misplaced or surplus "=", a
// length that cannot come from whole bytes, or nonzero bits in the unused tail of the
// last character. Strictness keeps one byte string to one text, which matters where the
// text is compared or signed.

// Always padded.
std::string base64_encode(std::string_view bytes);
// Requires padding (length a multiple of 4).
std::optional<std::string> base64_decode(std::string_view text);

// Unpadded unless `pad`.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Accepts the text with or without padding; padding, when present, must be complete.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace platform::util
