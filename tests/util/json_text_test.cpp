#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

using halvenor::util::parse_json_text;

namespace {
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
}  // namespace

TEST(JsonText, ExactlyOneValueWithWhitespaceAround) {
  EXPECT_EQ(parse_json_text(" \t{\"ok\":true}\r\n"), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(parse_json_text("42"), nlohmann::json(42));
  EXPECT_EQ(parse_json_text(R"({"a":1,"a":2})"), (nlohmann::json{{"a", 2}}));
  for (const char* bad : {"", "   ", "{} {}", "1 2", "{\"ok\":true} x", "\xEF\xBB\xBF{}",
                          "\"\xFF\"", "{\"a\":", "nul"}) {
    EXPECT_FALSE(parse_json_text(bad).has_value()) << bad;
  }
}

TEST(JsonText, NestingIsBoundedAt127) {
  EXPECT_TRUE(parse_json_text(nested_arrays(127)).has_value());
  EXPECT_FALSE(parse_json_text(nested_arrays(128)).has_value());
  EXPECT_FALSE(parse_json_text(std::string(100000, '[')).has_value());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_json_text(objects).has_value());
  EXPECT_FALSE(parse_json_text("[" + objects + "]").has_value());
}
