#pragma once
// The texts of a refused command argument, shared by every decoder of the page's calls (the
// sensor request and the console's own commands), so that one value is named one way:
//   "invalid args `<argument>` for command `<command>`: <fault>"
//   "command <command> missing required key <key>"
//   "invalid type: <what>, expected <expected>"
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvenor::util {

// How a JSON value is named in a fault: "null", "boolean `true`", "integer `-1`",
// "floating point `7.5`" (the number written -0 included: "floating point `-0.0`"),
// "string \"a\\\"b\"", "sequence", "map". Inside a string a quote and a backslash get a
// backslash, tab, line feed, carriage return and NUL are \t, \n, \r and \0, every other
// control character is \u{hex}, and a byte that is not UTF-8 becomes U+FFFD: no raw control
// byte ever reaches a message.
std::string describe_json(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_args(std::string_view argument, std::string_view command, std::string_view fault);
std::string missing_required_key(std::string_view command, std::string_view key);

}  // namespace halvenor::util
