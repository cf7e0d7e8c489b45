#include "util/unicode_whitespace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(UnicodeWhitespace, TrimRemovesWhiteSpaceCharactersOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r a \x1c", "a \x1c"},  // U+001C is not white space
      {"\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029"
       "\u202f\u205f\u3000x\u3000",
       "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u180ex", "\u180ex"},                // nor is the Mongolian vowel separator
      {"\u0145", "\u0145"},                  // C5 85: ends in the last byte of U+0085
      {"\u00e0 ", "\u00e0"},                 // C3 A0: ends in the last byte of U+00A0
      {"\u3005\u2100", "\u3005\u2100"},        // E3 80 85, E2 84 80: near misses of spaces
      {"\xc2 x", "\xc2 x"},                  // a broken sequence is not white space
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}
