#include "platform/util/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace platform::util;

TEST(Base64, encodes_and_decodes_the_rfc_vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [raw, text] : vectors) {
        EXPECT_EQ(base64_encode(raw), text);
        EXPECT_EQ(base64_decode(text), raw) << text;
        EXPECT_EQ(base64url_encode(raw, true), text);
        const std::string unpadded = text.substr(0, text.find('='));
        EXPECT_EQ(base64url_encode(raw), unpadded);
        EXPECT_EQ(base64url_decode(text), raw) << text;
        EXPECT_EQ(base64url_decode(unpadded), raw) << unpadded;
    }
}

TEST(Base64, the_two_alphabets_differ_in_62_and_63) {
    const std::string raw = "\xFB\xEF\xBE\xFF";
    EXPECT_EQ(base64_encode(raw), "++++/w==");
    EXPECT_EQ(base64url_encode(raw), "----_w");
    EXPECT_EQ(base64_decode("++++/w=="), raw);
    EXPECT_EQ(base64url_decode("----_w"), raw);
    EXPECT_EQ(base64url_decode("++++/w=="), std::nullopt);
    EXPECT_EQ(base64_decode("----_w=="), std::nullopt);

    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, decoding_rejects_malformed_text) {
    const std::vector<std::string> bad_std = {
        "Zg",        // padding required
        "Zg=",       // incomplete padding
        "Z===",      // too much padding
        "====",      // padding only
        "Zm9v=",     // length not a multiple of four
        "Zm=v",      // padding in the middle
        "Zg==Zg==",  // data after padding
        "Zm9 v",     // whitespace
        "Zm9v\n",    // newline
        "Zh==",      // unused bits not zero
        "Zm9=",      // unused bits not zero
        "Zm9v*A==",  // outside the alphabet
    };
    for (const auto& t : bad_std) EXPECT_EQ(base64_decode(t), std::nullopt) << t;

    const std::vector<std::string> bad_url = {
        "Z",      // one character is never whole bytes
        "Zm9vY",  // same, after a full group
        "Zg=",    // incomplete padding
        "Zg===",  // surplus padding
        "Zh",     // unused bits not zero
        "Zm=v",   // padding in the middle
        "Zm+v",   // standard alphabet
    };
    for (const auto& t : bad_url) EXPECT_EQ(base64url_decode(t), std::nullopt) << t;
}
