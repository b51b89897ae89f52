#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::util {

// SipHash-1-3 (one compression round per block, three finalisation rounds), 64-bit
// output. Streaming: the result depends only on the concatenation of everything written,
// never on how it was split into calls.
class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

    void write(std::string_view bytes);
    void write_u8(std::uint8_t byte);

    // The hash of everything written so far; the hasher stays usable.
    std::uint64_t finish() const;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
    std::size_t tail_len_ = 0;
    std::uint64_t length_ = 0;  // total bytes written (only its low byte matters)
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace platform::util
