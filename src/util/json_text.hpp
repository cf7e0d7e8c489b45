#pragma once
// Whole-text JSON reading with the console's limits: exactly one value with nothing but JSON
// white space around it, arrays and objects nested at most 127 deep. The reader itself has
// no depth limit, so the limit is enforced while parsing, before anything deeper is built.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace halvenor::util {

inline constexpr std::size_t kMaxJsonDepth = 127;

inline constexpr std::string_view kJsonNotValid = "The text is not valid JSON.";
inline constexpr std::string_view kJsonTooDeep = "The JSON text is nested more than 127 deep.";

// Whether the text holds a raw NUL byte. No JSON text does, but the reader takes one for the
// end of its input and ignores whatever follows, so every whole-text read refuses it first.
bool holds_raw_nul(std::string_view text);

// Hears each object key as it is read, with the depth of the object that holds it (1 for the
// outermost). The value keeps only the last of a repeated key; this sees every one.
using KeySeen = std::function<void(std::size_t depth, const std::string& key)>;

// The value, or kJsonNotValid / kJsonTooDeep.
Result<nlohmann::json> read_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                      const KeySeen& key_seen = {});

// The value, or absent when the text is not exactly one JSON value within the depth bound.
std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                              const KeySeen& key_seen = {});

}  // namespace halvenor::util
