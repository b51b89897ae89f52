/*
 * Checks that a keyed 64-bit hash gives the same result through its one-shot function and through
 * its streaming hasher. Fixed results pin the algorithm down under zero keys, and the remaining
 * tests cover the keys, the splitting of the input and the reuse of a hasher after finish.
 */
#include "platform/util/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

using platform::util::siphash13;
using platform::util::SipHasher13;

TEST(SipHash13, matches_known_vectors) {
    // A text written as its bytes followed by one 0xFF byte, under zero keys.
    EXPECT_EQ(siphash13(0, 0, std::string("abc\xff")), 0xef09e0f4895a251dULL);
    EXPECT_EQ(siphash13(0, 0, std::string("\xff")), 0x30406ea523c53def);

    SipHasher13 h;
    h.write("abc");
    h.write_u8(0xff);
    EXPECT_EQ(h.finish(), 0xef09e0f4895a251dULL);
}

TEST(SipHash13, keys_change_the_hash) {
    const std::string data = "same input";
    const auto base = siphash13(0, 0, data);
    EXPECT_NE(siphash13(1, 0, data), base);
    EXPECT_NE(siphash13(0, 1, data), base);
    EXPECT_NE(siphash13(1, 0, data), siphash13(0, 1, data));
}

TEST(SipHash13, streaming_in_any_split_equals_one_shot) {
    std::string data;
    // From i = 4 on (4 * 37 + 5 = 153) values pass 127, so bytes with the high bit set are hashed
    // too.
    for (int i = 0; i < 40; ++i) data += static_cast<char>(i * 37 + 5);
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;

    // Every length across several block boundaries, each cut at every two points.
    for (std::size_t len = 0; len <= data.size(); ++len) {
        const std::string_view whole(data.data(), len);
        const auto expected = siphash13(k0, k1, whole);
        for (std::size_t a = 0; a <= len; ++a) {
            // Starting b at a lets each of the three pieces be empty in some round.
            for (std::size_t b = a; b <= len; ++b) {
                SipHasher13 h(k0, k1);
                h.write(whole.substr(0, a));
                h.write(whole.substr(a, b - a));
                h.write(whole.substr(b));
                ASSERT_EQ(h.finish(), expected) << "len " << len << " cut " << a << "," << b;
            }
        }
    }
}

TEST(SipHash13, finish_leaves_the_hasher_usable) {
    SipHasher13 h;
    h.write("abc");
    const auto first = h.finish();
    EXPECT_EQ(h.finish(), first);
    // Fails if either finish call above had padded or mixed the running state in place.
    h.write_u8(0xff);
    EXPECT_EQ(h.finish(), 0xef09e0f4895a251dULL);
}
