#include "util/json_text.hpp"
#include "request/request.hpp"

#include <gtest/gtest.h>

using namespace halvenor::request;
using nlohmann::json;

namespace {

constexpr std::string_view kWrap = "invalid args `request` for command `sensor_request`: ";

constexpr std::string_view kAllActions =
    "one of `status`, `credits.summary`, `free.usage`, `usage.summary`, `rororid.summary`, `rororid.configure`, "
    "`guardrails.summary`, `guardrails.denials`, `guardrails.check`, `guardrails.review`, `guardrails.configure`, "
    "`guardrails.configuration`, `alerts.list`, `alerts.received`, `alerts.acknowledge`, `alerts.focus`, "
    "`enrollment.preview`, `enrollment.preview.invalidate`, `enrollment.connect`, `free.connect`, `google.start`, "
    "`google.poll`, `google.connect`, `local-runtime.check`, `local-runtime.docker-setup`, `local-runtime.prepare`, "
    "`local-runtime.start`, `local-runtime.connect`, `local-runtime.credentials`, `api-key.connect`, "
    "`proxy.status`, `proxy.test`, `proxy.save`, `setup`, `desktop.capabilities`, `desktop.support`, "
    "`desktop.dashboard`, `desktop.update.status`, `desktop.update.check`, `desktop.update.install`, "
    "`desktop.update.cancel`, `desktop.remove`, `desktop.resume`, `desktop.trash`, `simulation.status`, "
    "`simulation.start`, `simulation.stop`";

constexpr std::string_view kAgents =
    "one of `codex`, `claude`, `copilot`, `cursor`, `antigravity`, `opencode`, `hermes`, `workbuddy`";

// The request value is parsed from text, as the shell does, so the reader's number kinds
// and its handling of repeated keys are the real ones.
json parse(std::string_view text) {
  auto parsed = halvenor::util::read_json_text(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json();
}

// The fault after the wrapper, or "decoded".
std::string fault_of(std::string_view request_text) {
  auto r = decode_request(parse(request_text));
  if (r.ok()) return "decoded";
  const std::string& e = r.error();
  if (e.rfind(kWrap, 0) != 0) return "missing wrapper: " + e;
  return e.substr(kWrap.size());
}

Request decoded(std::string_view request_text) {
  auto r = decode_request(parse(request_text));
  EXPECT_TRUE(r.ok()) << request_text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : Request(Action::Status, {});
}

struct Case {
  const char* request;
  std::string expected;
};

}  // namespace

TEST(DecodeArguments, FindsTheRequestMember) {
  auto missing = decode_sensor_request_arguments(parse(R"({"onProgress": 3})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `request` for command `sensor_request`: command sensor_request missing required key request");
  auto not_object = decode_sensor_request_arguments(parse(R"([{"action": "status"}])"));
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), missing.error());

  auto null_request = decode_sensor_request_arguments(parse(R"({"request": null})"));
  ASSERT_FALSE(null_request.ok());
  EXPECT_EQ(null_request.error(),
            "invalid args `request` for command `sensor_request`: invalid type: null, expected internally tagged enum "
            "Request");

  auto ok = decode_sensor_request_arguments(parse(R"({"request": {"action": "status"}, "onProgress": 1})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->action(), "status");

  EXPECT_EQ(bytes_payload_refusal(),
            "invalid args `request` for command `sensor_request`: command sensor_request expected a value for key "
            "request but the IPC call used a bytes payload");
}

TEST(Decode, RefusalTexts) {
  const std::string unknown_nope = "unknown variant `nope`, expected " + std::string(kAllActions);
  const std::vector<Case> cases = {
      // The argument and the action.
      {R"(null)", "invalid type: null, expected internally tagged enum Request"},
      {R"("status")", "invalid type: string \"status\", expected internally tagged enum Request"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Request"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Request"},
      {R"({})", "missing field `action`"},
      {R"([])", "missing field `action`"},
      {R"({"days": 7})", "missing field `action`"},
      {R"({"action": 7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"action": null})", "invalid type: null, expected variant identifier"},
      {R"({"action": ["status"]})", "invalid type: sequence, expected variant identifier"},
      {R"([{"action": "status"}])", "invalid type: map, expected variant identifier"},
      {R"({"action": "Status"})", "unknown variant `Status`, expected " + std::string(kAllActions)},
      {R"({"action": " status"})", "unknown variant ` status`, expected " + std::string(kAllActions)},
      {R"({"Action": 1, "action": "nope"})", unknown_nope},
      {R"({"action": "nope", "zzz": 1})", unknown_nope},
      // Members: undeclared, in ascending key order.
      {R"({"action": "status", "extra": 1})", "unknown field `extra`, there are no fields"},
      {R"({"action": "usage.summary", "day": 1, "days": 300})", "unknown field `day`, expected `days`"},
      {R"({"action": "local-runtime.connect", "passwd": "x"})", "unknown field `passwd`, expected `password`"},
      {R"({"action": "api-key.connect", "x": 1})", "unknown field `x`, expected `api_key`"},
      {R"({"action": "desktop.dashboard", "url": 1})", "unknown field `url`, expected `server_url`"},
      {R"({"action": "alerts.acknowledge", "x": 1})", "unknown field `x`, expected `id` or `scope`"},
      {R"({"action": "enrollment.preview", "x": 1})",
       "unknown field `x`, expected one of `link`, `ca_certificate`, `generation`"},
      {R"({"action": "enrollment.connect", "link": "x", "tenant_id": "t", "zzz": 1})",
       "unknown field `zzz`, expected one of `link`, `tenant_id`, `ca_certificate`"},
      {R"({"action": "proxy.test", "mode": "direct", "zz": 1})",
       "unknown field `zz`, expected one of `mode`, `url`, `bypass`, `username`, `password`"},
      {R"({"action": "proxy.save", "mode": 5, "zzz": 1})", "invalid type: integer `5`, expected a string"},
      // Keys compare as unsigned bytes: upper case before lower case, non-ASCII after both.
      {R"({"action": "usage.summary", "days": 300, "Days": 1})", "unknown field `Days`, expected `days`"},
      {R"({"action": "status", "\u00e9": 1, "z": 1})", "unknown field `z`, there are no fields"},
      {R"({"action": "usage.summary", "\u00e9": 1, "days": 300})", "invalid value: integer `300`, expected u8"},
      // Members are examined before missing fields are settled.
      {R"({"action": "guardrails.configure", "zzz": 1})",
       "unknown field `zzz`, expected one of `agent`, `enabled`, `profile`"},
      {R"({"action": "guardrails.configure", "enabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action": "proxy.save", "bypass": "a", "mode": 5})", "invalid type: string \"a\", expected a sequence"},
      // Missing fields, in declared order.
      {R"({"action": "usage.summary"})", "missing field `days`"},
      {R"({"action": "enrollment.preview"})", "missing field `link`"},
      {R"({"action": "enrollment.preview", "link": "x"})", "missing field `generation`"},
      {R"({"action": "local-runtime.connect"})", "missing field `password`"},
      {R"({"action": "desktop.dashboard"})", "missing field `server_url`"},
      {R"({"action": "guardrails.configure", "enabled": true})", "missing field `agent`"},
      // Integers: never coerced.
      {R"({"action": "usage.summary", "days": 300})", "invalid value: integer `300`, expected u8"},
      {R"({"action": "usage.summary", "days": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"action": "usage.summary", "days": -1})", "invalid value: integer `-1`, expected u8"},
      {R"({"action": "usage.summary", "days": 7.5})", "invalid type: floating point `7.5`, expected u8"},
      {R"({"action": "usage.summary", "days": 7.0})", "invalid type: floating point `7.0`, expected u8"},
      {R"({"action": "usage.summary", "days": 1e2})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"action": "usage.summary", "days": -0})", "invalid type: floating point `-0.0`, expected u8"},
      {R"({"action": "usage.summary", "days": null})", "invalid type: null, expected u8"},
      {R"({"action": "usage.summary", "days": "7"})", "invalid type: string \"7\", expected u8"},
      {R"({"action": "usage.summary", "days": true})", "invalid type: boolean `true`, expected u8"},
      {R"({"action": "usage.summary", "days": 18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected u8"},
      {R"({"action": "enrollment.preview", "link": "x", "generation": -1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"action": "enrollment.preview", "link": "x", "generation": -9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"action": "enrollment.preview", "link": "x", "generation": 18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"action": "enrollment.preview", "link": "x", "generation": null})", "invalid type: null, expected u64"},
      // Strings, booleans, arrays; a default is not optional.
      {R"({"action": "desktop.dashboard", "server_url": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"action": "proxy.test", "mode": "direct", "url": null})", "invalid type: null, expected a string"},
      {R"({"action": "proxy.test", "mode": "direct", "bypass": null})", "invalid type: null, expected a sequence"},
      {R"({"action": "proxy.test", "mode": "direct", "bypass": ["a", 1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"action": "desktop.trash", "delete_data": null})", "invalid type: null, expected a boolean"},
      {R"({"action": "desktop.trash", "delete_data": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action": "alerts.received", "ids": {}, "scope": "s"})", "invalid type: map, expected a sequence"},
      // Enumerations.
      {R"({"action": "guardrails.configure", "agent": "Codex", "enabled": true})",
       "unknown variant `Codex`, expected " + std::string(kAgents)},
      {R"({"action": "guardrails.configure", "agent": "CODEX", "enabled": true})",
       "unknown variant `CODEX`, expected " + std::string(kAgents)},
      {R"({"action": "guardrails.configure", "agent": {"Codex": null}, "enabled": true})",
       "unknown variant `Codex`, expected " + std::string(kAgents)},
      {R"({"action": "guardrails.configure", "agent": {}, "enabled": true})",
       "invalid value: map, expected map with a single key"},
      {R"({"action": "guardrails.configure", "agent": {"codex": null, "claude": null}, "enabled": true})",
       "invalid value: map, expected map with a single key"},
      {R"({"action": "guardrails.configure", "agent": {"codex": 1}, "enabled": true})",
       "invalid type: integer `1`, expected unit"},
      {R"({"action": "guardrails.configure", "agent": {"codex": {"a": 1}}, "enabled": true})",
       "invalid type: map, expected unit"},
      {R"({"action": "guardrails.configure", "agent": 3, "enabled": true})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"action": "guardrails.configure", "agent": null, "enabled": true})",
       "invalid type: null, expected string or map"},
      {R"({"action": "guardrails.check", "id": "i", "scope": "s", "decision": "maybe"})",
       "unknown variant `maybe`, expected `ask` or `deny`"},
      {R"({"action": "guardrails.check", "id": "i", "scope": "s", "decision": ["ask"]})",
       "invalid type: sequence, expected string or map"},
      // Array form.
      {R"(["usage.summary"])", "invalid length 0, expected struct variant Request::UsageSummary with 1 element"},
      {R"(["usage.summary", 7, 8])", "invalid length 2, expected 1 element in sequence"},
      {R"(["usage.summary", 300, 8])", "invalid value: integer `300`, expected u8"},
      {R"(["status", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["status", 1, 2])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["nope"])", unknown_nope},
      {R"([7])", "invalid type: integer `7`, expected variant identifier"},
      {R"(["enrollment.preview", "x", 3])", "invalid type: integer `3`, expected a string"},
      {R"(["enrollment.preview", "x"])",
       "invalid length 1, expected struct variant Request::EnrollmentPreview with 3 elements"},
      {R"(["guardrails.check", "i", "s"])",
       "invalid length 2, expected struct variant Request::GuardrailsCheck with 4 elements"},
      {R"(["desktop.trash", true, 1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["proxy.save"])", "invalid length 0, expected struct variant Request::ProxySave with 5 elements"},
      {R"(["desktop.dashboard"])", "invalid length 0, expected struct variant Request::Dashboard with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.request), c.expected) << c.request;
}

TEST(Decode, DescribesValuesAsTheTextsSayAndNeverEscapesNames) {
  // Control characters and quotes inside a described string are escaped.
  EXPECT_EQ(fault_of(R"({"action": "desktop.dashboard", "server_url": 5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(fault_of(R"({"action": "usage.summary", "days": "a\"b\\c\td\ne\rf\u0000g\u001b"})"),
            "invalid type: string \"a\\\"b\\\\c\\td\\ne\\rf\\0g\\u{1b}\", expected u8");
  // Keys and strings named in unknown-* texts are written verbatim.
  EXPECT_EQ(fault_of(R"({"action": "status", "a\"b\u00e9": 1})"), "unknown field `a\"b\u00e9`, there are no fields");
  EXPECT_EQ(fault_of(R"({"action": "no\"pe"})"), "unknown variant `no\"pe`, expected " + std::string(kAllActions));
}

TEST(Decode, LastRepeatedKeyWins) {
  EXPECT_EQ(decoded(R"({"action": "usage.summary", "days": 300, "days": 7})").number(Field::days), 7u);
  EXPECT_EQ(decoded(R"({"action": "nope", "action": "status"})").kind(), Action::Status);
}

TEST(Decode, DefaultsAndOptionalFields) {
  const Request trash = decoded(R"({"action": "desktop.trash"})");
  EXPECT_TRUE(trash.has(Field::delete_data));
  EXPECT_FALSE(trash.flag(Field::delete_data));
  EXPECT_FALSE(decoded(R"(["desktop.trash"])").flag(Field::delete_data));
  EXPECT_TRUE(decoded(R"(["desktop.trash", true])").flag(Field::delete_data));

  for (const char* text : {R"({"action": "proxy.save", "mode": "direct"})", R"({"action": "proxy.test", "mode": "direct"})",
                           R"(["proxy.save", "direct"])", R"({"action": "proxy.test", "mode": "direct", "password": null})"}) {
    const Request proxy = decoded(text);
    EXPECT_EQ(proxy.text(Field::mode), "direct") << text;
    EXPECT_TRUE(proxy.has(Field::url) && proxy.text(Field::url).empty()) << text;
    EXPECT_TRUE(proxy.has(Field::username) && proxy.text(Field::username).empty()) << text;
    EXPECT_TRUE(proxy.has(Field::bypass) && proxy.texts(Field::bypass).empty()) << text;
    EXPECT_FALSE(proxy.has(Field::password)) << text;
  }

  // null and absence give the same request for optional fields.
  for (const char* text :
       {R"({"action": "guardrails.check", "id": "i", "scope": "s"})",
        R"({"action": "guardrails.check", "id": "i", "scope": "s", "review_version": null, "decision": null})",
        R"(["guardrails.check", "i", "s", null, null])"}) {
    const Request check = decoded(text);
    EXPECT_FALSE(check.has(Field::review_version)) << text;
    EXPECT_FALSE(check.decision().has_value()) << text;
  }
  const Request review = decoded(
      R"({"action": "guardrails.review", "id": "i", "scope": "s", "label": "l", "note": "", "review_version": null,
          "evidence_sha256": null, "expected_revision": null, "request_id": null})");
  for (Field f : {Field::review_version, Field::evidence_sha256, Field::expected_revision, Field::request_id}) {
    EXPECT_FALSE(review.has(f));
  }
  for (const char* text : {R"({"action": "enrollment.preview", "link": "x", "generation": 1})",
                           R"({"action": "enrollment.preview", "link": "x", "ca_certificate": null, "generation": 1})",
                           R"(["enrollment.preview", "x", null, 1])"}) {
    const Request preview = decoded(text);
    EXPECT_FALSE(preview.has(Field::ca_certificate)) << text;
    EXPECT_EQ(preview.preview_generation(), 1u) << text;
  }
  EXPECT_FALSE(decoded(R"({"action": "guardrails.configuration", "agent": "codex", "profile": null})").has(Field::profile));
}

TEST(Decode, IntegerWidthsAndEnumerationForms) {
  EXPECT_EQ(decoded(R"({"action": "usage.summary", "days": 255})").number(Field::days), 255u);
  EXPECT_EQ(decoded(R"({"action": "usage.summary", "days": 0})").number(Field::days), 0u);
  const Request zero = decoded(
      R"({"action": "guardrails.review", "id": "i", "scope": "s", "label": "l", "note": "", "expected_revision": 0})");
  EXPECT_TRUE(zero.has(Field::expected_revision));
  EXPECT_EQ(zero.number(Field::expected_revision), 0u);
  EXPECT_EQ(decoded(R"({"action": "enrollment.preview", "link": "x", "generation": 18446744073709551615})")
                .preview_generation(),
            UINT64_MAX);

  EXPECT_EQ(decoded(R"({"action": "guardrails.configure", "agent": {"codex": null}, "enabled": true})").agent(),
            GuardrailAgent::codex);
  EXPECT_EQ(decoded(R"({"action": "guardrails.configuration", "agent": {"workbuddy": {}}})").agent(),
            GuardrailAgent::workbuddy);
  EXPECT_EQ(decoded(R"({"action": "guardrails.check", "id": "i", "scope": "s", "decision": {"deny": null}})").decision(),
            GuardrailDecision::deny);
  for (std::string_view name : guardrail_agent_names()) {
    const std::string text = R"({"action": "guardrails.configuration", "agent": ")" + std::string(name) + "\"}";
    const auto agent = decoded(text).agent();
    ASSERT_TRUE(agent.has_value()) << name;
    EXPECT_EQ(to_string(*agent), name);
  }
}

TEST(Decode, EveryActionDecodesInItsMinimalForm) {
  // Each action with its required fields only (values of the right type), both forms.
  for (const ActionSpec& a : actions()) {
    json object = json::object();
    json array = json::array({a.name});
    object["action"] = a.name;
    for (const FieldSpec& f : a.fields) {
      json v;
      switch (f.type) {
        case FieldType::text: v = "x"; break;
        case FieldType::texts: v = json::array(); break;
        case FieldType::flag: v = true; break;
        case FieldType::u8:
        case FieldType::u64: v = 1u; break;
        case FieldType::agent: v = "hermes"; break;
        case FieldType::decision: v = "ask"; break;
      }
      if (!f.optional && !f.has_default) object[std::string(field_key(f.field))] = v;
      array.push_back(f.optional ? json() : v);
    }
    auto from_object = decode_request(object);
    ASSERT_TRUE(from_object.ok()) << a.name << ": " << from_object.error();
    EXPECT_EQ(from_object->kind(), a.action);
    EXPECT_EQ(from_object->action(), a.name);
    auto from_array = decode_request(array);
    ASSERT_TRUE(from_array.ok()) << a.name << ": " << from_array.error();
    EXPECT_EQ(from_array->kind(), a.action);
  }
  EXPECT_EQ(actions().size(), 47u);
}
