#include "util/json_text.hpp"
#include "request/text.hpp"

#include <gtest/gtest.h>

using namespace halvenor::request;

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
  EXPECT_TRUE(halvenor::util::read_json_text(nested(127)).ok());
  auto too_deep = halvenor::util::read_json_text(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "The JSON text is nested more than 127 deep.");
  // Objects count too, and a huge nesting is refused without building it.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(halvenor::util::read_json_text(objects).ok());
  EXPECT_FALSE(halvenor::util::read_json_text(std::string(10'000'000, '[')).ok());

  EXPECT_TRUE(halvenor::util::read_json_text(" \n{\"a\": [1, 2]}\t ").ok());
  // A byte order mark is not white space, though the reader would skip it.
  for (std::string_view bad :
       {"", " ", "{} {}", "{} x", "[1,]", "{\"a\" 1}", "\"\xff\"", "1e400", "nul", "\xEF\xBB\xBF{}"}) {
    auto r = halvenor::util::read_json_text(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "The text is not valid JSON.");
  }
}
