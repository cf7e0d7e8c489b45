// A mistyped value is named the same way whichever road brings it: a field of the page's
// sensor request, or an argument of one of the page's own commands.
#include <gtest/gtest.h>

#include "request/request.hpp"
#include "shell/args.hpp"
#include "shell/testing/fake_app.hpp"

namespace {

using nlohmann::json;

// `value` is the page's JSON text. Booleans are offered where a string is expected, every
// other value where a boolean is.
const struct {
  const char* value;
  const char* what;
} kMistyped[] = {
    {"null", "null"},
    {"true", "boolean `true`"},
    {"false", "boolean `false`"},
    {"0", "integer `0`"},
    {"300", "integer `300`"},
    {"-1", "integer `-1`"},
    {"18446744073709551615", "integer `18446744073709551615`"},
    {"-9223372036854775808", "integer `-9223372036854775808`"},
    // Written -0, the number is a floating-point one.
    {"-0", "floating point `-0.0`"},
    {"7.5", "floating point `7.5`"},
    {"0.1", "floating point `0.1`"},
    {"2.0", "floating point `2.0`"},
    {"1e100", "floating point `1e+100`"},
    {"18446744073709551616", "floating point `18446744073709551616.0`"},
    {R"("plain é")", R"(string "plain é")"},
    {R"("q\"b\\s")", R"(string "q\"b\\s")"},
    {R"("\t\n\r\u0000")", R"(string "\t\n\r\0")"},
    // No control character reaches a message as it stands.
    {R"("a\u0001b\u001b\u007f")", R"(string "a\u{1}b\u{1b}\u{7f}")"},
    {R"("c1 \u0085\u009f")", R"(string "c1 \u{85}\u{9f}")"},
    {"[]", "sequence"},
    {R"({"a":1})", "map"},
};

template <class T>
std::string refusal(const halvenor::util::Result<T>& decoded) {
  return decoded.ok() ? "(accepted)" : decoded.error();
}

}  // namespace

TEST(DecodingText, SensorRequestFieldAndCommandArgumentNameAValueAlike) {
  for (const auto& c : kMistyped) {
    const bool boolean = json::parse(c.value).is_boolean();
    const std::string value = c.value;
    const std::string what = std::string("invalid type: ") + c.what + ", expected " + (boolean ? "a string" : "a boolean");

    const std::string request = boolean ? R"({"action":"desktop.dashboard","server_url":)" + value + "}"
                                        : R"({"action":"desktop.trash","delete_data":)" + value + "}";
    EXPECT_EQ(refusal(halvenor::request::decode_sensor_request_arguments(json::parse(R"({"request":)" + request + "}"))),
              "invalid args `request` for command `sensor_request`: " + what)
        << c.value;

    const char* key = boolean ? "label" : "attention";
    auto call = halvenor::shell::testing::make_call("menu_bar_health",
                                                    json::parse(std::string(R"({")") + key + R"(":)" + value + "}"));
    const std::string argument = boolean ? refusal(halvenor::shell::string_arg(call.invoke, key))
                                         : refusal(halvenor::shell::bool_arg(call.invoke, key));
    EXPECT_EQ(argument, std::string("invalid args `") + key + "` for command `menu_bar_health`: " + what) << c.value;
  }
}
