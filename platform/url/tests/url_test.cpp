#include "platform/url/url.hpp"

#include <gtest/gtest.h>

namespace {
TEST(url, placeholder) { EXPECT_TRUE(platform::url::parse("http://a/").has_value()); }
}
