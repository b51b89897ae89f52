#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::util {

// Draws from OpenSSL's CSPRNG (a per-thread DRBG seeded and reseeded from the operating
// system), fit for session ids, OAuth state and nonces. Should the generator ever fail
// to produce bytes, the process aborts: carrying on with weak or no randomness would
// hand out guessable secrets.

// Uniform on [0, n), by rejection sampling so that no value is favoured. n == 0 has no
// answer and is a caller error; it returns 0.
std::uint64_t random_below(std::uint64_t n);

// `length` characters, each drawn uniformly and independently from `alphabet` (taken
// byte by byte). An empty alphabet gives an empty string.
std::string random_string(std::string_view alphabet, std::size_t length);

}  // namespace platform::util
