/*
 * Parses a whole text through a SAX handler that forwards the events to the library's DOM builder
 * while counting open containers. read_json_text turns away a byte order mark or a raw NUL, runs
 * the parse, then asks the handler why it stopped to choose between the two failure sentences.
 * parse_json_text runs the same read and drops the sentence.
 */
#include "util/json_text.hpp"

namespace halvenor::util {
namespace {

using nlohmann::json;

// Builds the value like the reader's own DOM builder and stops the parse as soon as a
// container would open deeper than allowed.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(json& root, std::size_t max_depth, const KeySeen& key_seen)
      : dom_(root, false), max_depth_(max_depth), key_seen_(key_seen) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) {
    // The containing object is already counted, so {"a":{"b":1}} reports depth 1 for a and 2 for
    // b. An empty callback is skipped because calling one throws.
    if (key_seen_) key_seen_(depth_, v);
    return dom_.key(v);
  }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    // Counted before the container reaches dom_: with a bound of 2, the third bracket of [[[ makes
    // depth_ 3, and the false returned ends the parse.
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t max_depth_;
  // A reference to the caller's callback, which must outlive the builder.
  const KeySeen& key_seen_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool failed_ = false;
};

}  // namespace

bool holds_raw_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<json> read_json_text(std::string_view text, std::size_t max_depth, const KeySeen& key_seen) {
  // The reader skips a leading byte order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF") || holds_raw_nul(text)) return fail(std::string(kJsonNotValid));
  json root;
  DepthLimitedBuilder builder(root, max_depth, key_seen);
  bool ok = false;
  try {
    // The final true asks for strict reading, so a second value, as in "1 2", is an error.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  // Asked before ok, because stopping at the bound also makes sax_parse return false and would
  // pass for invalid JSON.
  if (builder.too_deep()) return fail(std::string(kJsonTooDeep));
  if (!ok || root.is_discarded()) return fail(std::string(kJsonNotValid));
  return root;
}

std::optional<json> parse_json_text(std::string_view text, std::size_t max_depth, const KeySeen& key_seen) {
  auto value = read_json_text(text, max_depth, key_seen);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

}  // namespace halvenor::util
