#include "request/json_text.hpp"
#include "request/text.hpp"

#include <gtest/gtest.h>

using namespace halvenor::request;

TEST(Text, TrimRemovesWhiteSpaceCodePointsOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r a \x1c", "a \x1c"},  // U+001C is not white space
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u0145", "\u0145"},                // C5 85: ends in the byte of U+0085
      {"\u00e0 ", "\u00e0"},               // C3 A0: ends in the byte of U+00A0
      {"\xc2 x", "\xc2 x"},                // a broken sequence is not white space
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, CountsScalarValues) {
  EXPECT_EQ(text::count_characters(""), 0u);
  EXPECT_EQ(text::count_characters("abc"), 3u);
  EXPECT_EQ(text::count_characters("\u00e9\u20ac\U0001F600"), 3u);
  EXPECT_EQ(text::count_characters("\xff\xfe"), 2u);
  EXPECT_EQ(text::count_characters("\xed\xa0\x80"), 3u);  // an encoded surrogate is three bad bytes
  EXPECT_EQ(text::valid_utf8("a\xc0\xaf" "b"), "a\uFFFD\uFFFD" "b");  // overlong form
  EXPECT_EQ(text::valid_utf8("\xf4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
  EXPECT_EQ(text::valid_utf8("ok \u00e9"), "ok \u00e9");
}

TEST(JsonText, AcceptsOneValueWithinTheDepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_text(nested(127)).ok());
  auto too_deep = parse_json_text(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "The JSON text is nested more than 127 deep.");
  // Objects count too, and a huge nesting is refused without building it.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(parse_json_text(objects).ok());
  EXPECT_FALSE(parse_json_text(std::string(10'000'000, '[')).ok());

  EXPECT_TRUE(parse_json_text(" \n{\"a\": [1, 2]}\t ").ok());
  for (std::string_view bad : {"", " ", "{} {}", "{} x", "[1,]", "{\"a\" 1}", "\"\xff\"", "1e400", "nul"}) {
    auto r = parse_json_text(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "The text is not valid JSON.");
  }
}
