#include "util/decoding_text.hpp"

#include <charconv>
#include <cstdio>

#include "util/utf8.hpp"

namespace halvenor::util {
namespace {

using nlohmann::json;

// The shortest text that reads back to the same number; a whole number keeps a ".0" so it
// reads as the float it is.
std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s = ec == std::errc{} ? std::string(buf, end) : std::string("?");
  if (s.find_first_of(".eEna") == std::string::npos) s += ".0";
  return s;
}

void append_code(std::string& out, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code);
  out += buf;
}

std::string quoted_text(std::string_view raw) {
  const std::string s = replace_invalid_utf8(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_code(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // U+0080 to U+009F, the second control block (valid UTF-8 here, so s[i + 1] >= 0x80).
          append_code(out, static_cast<unsigned char>(s[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return v.get_ref<const json::boolean_t&>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get_ref<const json::number_unsigned_t&>()) + "`";
    case json::value_t::number_integer: {
      // The reader makes a signed integer only of a number written with a minus sign, so a
      // signed zero was written -0, which is a floating-point number.
      const auto i = v.get_ref<const json::number_integer_t&>();
      if (i == 0) return "floating point `" + float_text(-0.0) + "`";
      return "integer `" + std::to_string(i) + "`";
    }
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get_ref<const json::number_float_t&>()) + "`";
    case json::value_t::string:
      return "string " + quoted_text(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::string invalid_args(std::string_view argument, std::string_view command, std::string_view fault) {
  std::string out = "invalid args `";
  out += argument;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += fault;
  return out;
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out += command;
  out += " missing required key ";
  out += key;
  return out;
}

}  // namespace halvenor::util
