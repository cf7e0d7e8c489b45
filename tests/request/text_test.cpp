/*
 * Checks that text::count_characters counts Unicode scalar values and that text::valid_utf8 puts
 * one U+FFFD in place of each bad byte in these samples.
 */
#include "request/text.hpp"

#include <gtest/gtest.h>

using namespace halvenor::request;

TEST(Text, CountsScalarValues) {
  EXPECT_EQ(text::count_characters(""), 0u);
  EXPECT_EQ(text::count_characters("abc"), 3u);
  // Sequences of two, three and four bytes count once each: 9 bytes, 3 characters.
  EXPECT_EQ(text::count_characters("\u00e9\u20ac\U0001F600"), 3u);
  EXPECT_EQ(text::count_characters("\xff\xfe"), 2u);
  EXPECT_EQ(text::count_characters("\xed\xa0\x80"), 3u);  // an encoded surrogate is three bad bytes
  EXPECT_EQ(text::valid_utf8("a\xc0\xaf" "b"), "a\uFFFD\uFFFD" "b");  // overlong form
  EXPECT_EQ(text::valid_utf8("\xf4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
  EXPECT_EQ(text::valid_utf8("ok \u00e9"), "ok \u00e9");
}
