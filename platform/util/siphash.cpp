/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces. Input is folded into four
 * state words in blocks of eight bytes, and an incomplete block waits in the tail until a later
 * write fills it or finish mixes it in.
 */
#include "platform/util/siphash.hpp"

#include <bit>

namespace platform::util {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t m = 0;
    // Builds the value from the highest byte down, so the result is the same on any host byte
    // order.
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;

    State s{v0_, v1_, v2_, v3_};
    // Top up a partial block left by an earlier call first.
    while (tail_len_ != 0 && n != 0) {
        tail_ |= std::uint64_t{*p} << (8 * tail_len_);
        ++p;
        --n;
        if (++tail_len_ == 8) {
            s.compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    for (; n >= 8; p += 8, n -= 8) s.compress(load_le64(p));
    // The tail is empty if bytes remain here, since the top-up loop stops only once tail_len_ or n
    // is zero. That is why the shift starts at 0 and tail_len_ stays below 8.
    for (std::size_t i = 0; i < n; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
    tail_len_ += n;
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

void SipHasher13::write_u8(std::uint8_t byte) {
    const char c = static_cast<char>(byte);
    write(std::string_view(&c, 1));
}

std::uint64_t SipHasher13::finish() const {
    // Works on a copy, so writing can go on afterwards.
    State s{v0_, v1_, v2_, v3_};
    // The tail fills at most seven bytes, leaving the top one for the length modulo 256: "abc"
    // gives 0x0300000000636261.
    s.compress(tail_ | (length_ << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

}  // namespace platform::util
