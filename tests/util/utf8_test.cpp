#include "util/utf8.hpp"

#include <gtest/gtest.h>

using namespace halvenor::util;

TEST(Utf8, ChecksCountsAndRepairsByScalarValue) {
  const struct {
    std::string_view bytes;
    bool valid;
    std::size_t characters;  // each invalid byte counts as one
    std::string_view repaired;
  } cases[] = {
      {"", true, 0, ""},
      {"abc", true, 3, "abc"},
      {"ok \u00e9\u20ac\U0001F600", true, 6, "ok \u00e9\u20ac\U0001F600"},
      {"\xff\xfe", false, 2, "\uFFFD\uFFFD"},
      {"a\xc0\xaf" "b", false, 4, "a\uFFFD\uFFFD" "b"},                   // overlong form
      {"\xe0\x9f\xbf", false, 3, "\uFFFD\uFFFD\uFFFD"},                   // overlong three-byte form
      {"\xed\xa0\x80", false, 3, "\uFFFD\uFFFD\uFFFD"},                   // an encoded surrogate
      {"\xf4\x90\x80\x80", false, 4, "\uFFFD\uFFFD\uFFFD\uFFFD"},         // above U+10FFFF
      {"\xf0\x9f\x98", false, 3, "\uFFFD\uFFFD\uFFFD"},                   // cut short
      {"\xc2\x85", true, 1, "\xc2\x85"},                                  // a control character is still UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(count_characters(c.bytes), c.characters) << c.bytes;
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.repaired) << c.bytes;
  }
}
