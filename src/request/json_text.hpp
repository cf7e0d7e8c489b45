#pragma once
// Whole-text JSON reading with the console's limits: exactly one value with only white
// space around it, arrays and objects nested at most 127 deep. The reader itself has no
// depth limit, so the limit is enforced here while parsing, before anything deeper is
// built.
#include "util/result.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace halvenor::request {

inline constexpr std::size_t kMaxJsonDepth = 127;

inline constexpr std::string_view kJsonNotValid = "The text is not valid JSON.";
inline constexpr std::string_view kJsonTooDeep = "The JSON text is nested more than 127 deep.";

util::Result<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace halvenor::request
