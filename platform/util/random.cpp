#include "platform/util/random.hpp"

#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace platform::util {
namespace {

std::uint64_t random_u64() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    std::uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

}  // namespace

std::uint64_t random_below(std::uint64_t n) {
    if (n == 0) return 0;
    // 2^64 mod n: drawing below this many values would make the low residues more
    // likely, so those draws are thrown back. At worst half the draws are rejected.
    const std::uint64_t reject_below = (0 - n) % n;
    for (;;) {
        const std::uint64_t v = random_u64();
        if (v >= reject_below) return v % n;
    }
}

std::string random_string(std::string_view alphabet, std::size_t length) {
    if (alphabet.empty()) return {};
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out += alphabet[random_below(alphabet.size())];
    return out;
}

}  // namespace platform::util
