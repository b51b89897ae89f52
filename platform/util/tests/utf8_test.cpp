/*
 * Runs a table of byte strings through the lossy UTF-8 decoder and compares the output byte for
 * byte. Valid text must come back unchanged, while damaged text must yield the right number of
 * replacement characters, not merely some.
 */
#include "platform/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::util::utf8_lossy;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Both texts are std::string, not char pointers, so a row can hold a NUL byte by giving its
// length.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

}  // namespace

TEST(Utf8Lossy, replaces_each_maximal_subpart) {
    // In the "mixed" row F1 80 80, E1 80 and C2 are each a cut-off prefix, giving three
    // replacements before the "b"; the stray 80 and BF bytes later count singly.
    const std::vector<Case> cases = {
        {"ascii", "hello", "hello"},
        {"empty", "", ""},
        {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"edges of the range", "\x7F\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"continuations are one each", "\x80\xBF", R + R},
        {"bytes never valid", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"overlong two-byte", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated three-byte at end", "a\xE2\x82", "a" + R},
        {"truncated four-byte at end", "\xF0\x9F\x98", R},
        {"truncated then ascii",
         "\xE2\x82"
         "a",
         R + "a"},
        {"truncated then new lead", "\xF0\x9F\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        {"lead then lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"six bytes of an old form", "\xFC\x80\x80\x80\x80\x80", R + R + R + R + R + R},
        {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"nul survives", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // The name identifies the row in a failure message.
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
}
