#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

using halvenor::util::parse_json_text;
using halvenor::util::read_json_text;
using nlohmann::json;
using namespace std::string_literals;

namespace {
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}
}  // namespace

TEST(JsonText, ExactlyOneValueWithWhitespaceAround) {
  const struct {
    std::string text;
    json value;
  } good[] = {
      {" \t{\"ok\":true}\r\n", json{{"ok", true}}},
      {" \n{\"a\": [1, 2]}\t ", json{{"a", {1, 2}}}},
      {"42", json(42)},
      {R"({"a":1,"a":2})", json{{"a", 2}}},
      {R"({"error":"a\u0000b"})", json{{"error", "a\0b"s}}},  // an escaped NUL is text like any other
  };
  for (const auto& c : good) EXPECT_EQ(parse_json_text(c.text), c.value) << c.text;

  const std::string bad[] = {
      "", "   ", "{} {}", "1 2", "{} x", "{\"ok\":true} x", "[1,]", "{\"a\" 1}", "{\"a\":", "nul", "1e400",
      "\"\xFF\"",
      "\xEF\xBB\xBF{}",  // a byte order mark is not white space, though the reader would skip it
      // A raw NUL is never JSON; the reader would take it for the end of its input.
      "{\"ok\":true,\"data\":{}}\0garbage"s, "{\"ok\":true}\0\n"s, "\0"s, "[1,\0 2]"s, "\"a\0b\""s,
  };
  for (const auto& text : bad) {
    auto r = read_json_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "The text is not valid JSON.") << text;
    EXPECT_FALSE(parse_json_text(text).has_value()) << text;
  }
}

TEST(JsonText, NestingIsBoundedAt127) {
  for (const std::string& within : {nested_arrays(127), nested_objects(127)}) {
    EXPECT_TRUE(read_json_text(within).ok());
  }
  // Objects count too, and a huge nesting is refused without building it.
  for (const std::string& deeper :
       {nested_arrays(128), nested_objects(128), "[" + nested_objects(127) + "]", std::string(10'000'000, '[')}) {
    auto r = read_json_text(deeper);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The JSON text is nested more than 127 deep.");
  }
}
