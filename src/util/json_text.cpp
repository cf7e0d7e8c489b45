#include "util/json_text.hpp"

namespace halvenor::util {
namespace {

// Thrown from the parse callback to stop at the first container past the depth bound.
struct TooDeep {};

}  // namespace

std::optional<nlohmann::json> parse_json_text(std::string_view text, int max_depth) {
  // The parser skips a byte order mark, which is not whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto depth_bound = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // `depth` counts the containers around the one that starts here.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), depth_bound,
                                                 /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace halvenor::util
