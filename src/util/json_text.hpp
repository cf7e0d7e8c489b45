#pragma once
// Whole-text JSON parsing for answers of other programs: exactly one value with nothing but
// JSON whitespace around it, and arrays and objects nested at most `max_depth` deep.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvenor::util {

inline constexpr int kMaxJsonDepth = 127;

// The value, or absent when the text is not exactly one JSON value within the depth bound.
std::optional<nlohmann::json> parse_json_text(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace halvenor::util
