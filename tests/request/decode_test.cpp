#include "request/request.hpp"

#include <gtest/gtest.h>

using namespace halvenor::request;
using nlohmann::json;

namespace {

constexpr std::string_view kWrap = "invalid args `request` for command `sensor_request`: ";

std::string refusal(const json& value) {
  auto r = decode_request(value);
  if (r.ok()) return "decoded";
  EXPECT_EQ(r.error().substr(0, kWrap.size()), kWrap);
  return r.error().substr(kWrap.size());
}

}  // namespace

TEST(Decode, ArrayFormMatchesObjectForm) {
  auto a = decode_request(json::parse(R"(["usage.summary", 7])"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->kind(), Action::UsageSummary);
  EXPECT_EQ(a->number(Field::days), 7u);
  EXPECT_EQ(refusal(json::parse(R"(["usage.summary"])")),
            "invalid length 0, expected struct variant Request::UsageSummary with 1 element");
}
