#include "util/unicode_whitespace.hpp"

#include <gtest/gtest.h>

using namespace halvenor::util;

TEST(UnicodeWhitespace, TrimsAndSplitsOnEveryKindOfSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\xE2\x80\x83" "a b\xC2\x85\r\n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"), "");
  EXPECT_EQ(split_unicode_whitespace("sensor\xE2\x80\xA8" " 2026.11.12+6ec31af  "),
            (std::vector<std::string_view>{"sensor", "2026.11.12+6ec31af"}));
  EXPECT_TRUE(split_unicode_whitespace(" \xC2\xA0 ").empty());
  // A lone lead byte is not a space, and is kept inside its word.
  EXPECT_EQ(split_unicode_whitespace("a\xE2 b"), (std::vector<std::string_view>{"a\xE2", "b"}));
}
