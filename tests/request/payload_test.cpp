#include "util/json_text.hpp"
#include "request/request.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace halvenor::request;
using nlohmann::json;

namespace {

const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";
const std::string kUuidUpper = "123E4567-E89B-12D3-A456-426614174ABC";
const std::string kScope = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Request texts use $U (a valid identifier) and $S (a valid scope) as shorthands.
std::string expand(std::string text) {
  for (std::size_t at; (at = text.find("$U")) != std::string::npos;) text.replace(at, 2, kUuid);
  for (std::size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, kScope);
  return text;
}

// "ok <compact payload>" or "error <sentence>", decoding the request from its text.
std::string outcome(const std::string& request_text) {
  auto value = halvenor::util::read_json_text(expand(request_text));
  if (!value) return "bad test input: " + value.error();
  auto decoded = decode_request(*value);
  if (!decoded) return "decode " + decoded.error();
  auto payload = std::move(decoded).value().payload();
  if (!payload) return "error " + payload.error();
  return "ok " + compact(*payload);
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

json request_with(std::string_view action, std::initializer_list<std::pair<const char*, json>> fields) {
  json r = json::object();
  r["action"] = action;
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

std::string outcome_of(const json& request) {
  auto decoded = decode_request(request);
  if (!decoded) return "decode " + decoded.error();
  auto payload = std::move(decoded).value().payload();
  if (!payload) return "error " + payload.error();
  return "ok " + compact(*payload);
}

struct Case {
  std::string request;
  std::string expected;
};

}  // namespace

namespace {

// One accepted request of every action that reaches the sensor, with its payload.
std::vector<Case> accepted_cases() {
  return {
      {R"({"action": "status"})", R"(ok {"action":"status"})"},
      {R"({"action": "credits.summary"})", R"(ok {"action":"credits.summary"})"},
      {R"({"action": "free.usage"})", R"(ok {"action":"free.usage"})"},
      {R"({"action": "usage.summary", "days": 7})", R"(ok {"action":"usage.summary","params":{"days":7}})"},
      {R"({"action": "rororid.summary"})", R"(ok {"action":"rororid.summary"})"},
      {R"({"action": "rororid.configure", "automatic": false, "scope": "$S"})",
       R"(ok {"action":"rororid.configure","params":{"automatic":false,"scope":"$S"}})"},
      {R"({"action": "guardrails.summary", "days": 30})", R"(ok {"action":"guardrails.summary","params":{"days":30}})"},
      {R"({"action": "guardrails.denials", "days": 1, "until": "2026-01-01", "cursor": "", "review_version": 1,
           "decision": "ask"})",
       R"(ok {"action":"guardrails.denials","params":{"cursor":"","days":1,"decision":"ask","review_version":1,"until":"2026-01-01"}})"},
      {R"({"action": "guardrails.check", "id": "$U", "scope": "$S", "review_version": 1, "decision": {"deny": null}})",
       R"(ok {"action":"guardrails.check","params":{"decision":"deny","id":"$U","review_version":1,"scope":"$S"}})"},
      {R"({"action": "guardrails.review", "id": "$U", "scope": "$S", "label": "insufficient_context", "note": "n",
           "review_version": 1, "evidence_sha256": "$S", "expected_revision": 18446744073709551615,
           "request_id": "$U"})",
       R"(ok {"action":"guardrails.review","params":{"evidence_sha256":"$S","expected_revision":18446744073709551615,"id":"$U","label":"insufficient_context","note":"n","request_id":"$U","review_version":1,"scope":"$S"}})"},
      {R"({"action": "guardrails.configure", "agent": "codex", "enabled": true})",
       R"(ok {"action":"guardrails.configure","params":{"agent":"codex","enabled":true}})"},
      {R"({"action": "guardrails.configuration", "agent": "antigravity", "profile": " strict "})",
       R"(ok {"action":"guardrails.configuration","params":{"agent":"antigravity","profile":" strict "}})"},
      {R"({"action": "alerts.list"})", R"(ok {"action":"alerts.list"})"},
      {R"({"action": "alerts.received", "ids": ["$U", "$U"], "scope": "$S"})",
       R"(ok {"action":"alerts.received","params":{"ids":["$U","$U"],"scope":"$S"}})"},
      {R"({"action": "alerts.acknowledge", "id": "$U", "scope": "$S"})",
       R"(ok {"action":"alerts.acknowledge","params":{"id":"$U","scope":"$S"}})"},
      {R"({"action": "enrollment.preview", "link": " l ", "ca_certificate": "PEM", "generation": 5})",
       R"(ok {"action":"enrollment.preview","params":{"ca_certificate":"PEM","link":" l "}})"},
      {R"({"action": "enrollment.connect", "link": "l", "tenant_id": "$U"})",
       R"(ok {"action":"enrollment.connect","params":{"link":"l","tenant_id":"$U"}})"},
      {R"({"action": "free.connect"})", R"(ok {"action":"free.connect"})"},
      {R"({"action": "google.start"})", R"(ok {"action":"google.start"})"},
      {R"({"action": "google.poll"})", R"(ok {"action":"google.poll"})"},
      {R"({"action": "google.connect"})", R"(ok {"action":"google.connect"})"},
      {R"({"action": "local-runtime.check"})", R"(ok {"action":"local-runtime.check"})"},
      {R"({"action": "local-runtime.docker-setup"})", R"(ok {"action":"local-runtime.docker-setup"})"},
      {R"({"action": "local-runtime.prepare"})", R"(ok {"action":"local-runtime.prepare"})"},
      {R"({"action": "local-runtime.start"})", R"(ok {"action":"local-runtime.start"})"},
      {R"({"action": "local-runtime.connect", "password": " pw "})",
       R"(ok {"action":"local-runtime.connect","params":{"password":" pw "}})"},
      {R"({"action": "local-runtime.credentials"})", R"(ok {"action":"local-runtime.credentials"})"},
      {R"({"action": "api-key.connect", "api_key": " \n key\t"})",
       R"(ok {"action":"api-key.connect","params":{"api_key":"key"}})"},
      {R"({"action": "proxy.status"})", R"(ok {"action":"proxy.status"})"},
      {R"({"action": "proxy.test", "mode": "direct"})", R"(ok {"action":"proxy.test","params":{"mode":"direct"}})"},
      {R"({"action": "proxy.save", "mode": "manual", "url": " http://p:3128", "bypass": ["a"], "username": ""})",
       R"(ok {"action":"proxy.save","params":{"bypass":["a"],"mode":"manual","url":"http://p:3128","username":""}})"},
      {R"({"action": "setup"})", R"(ok {"action":"desktop.update.setup"})"},
      {R"({"action": "desktop.capabilities"})", R"(ok {"action":"desktop.capabilities"})"},
      {R"({"action": "desktop.remove"})", R"(ok {"action":"desktop.remove"})"},
      {R"({"action": "desktop.resume"})", R"(ok {"action":"desktop.resume"})"},
      {R"({"action": "desktop.trash"})", R"(ok {"action":"desktop.trash","delete_data":false})"},
      {R"({"action": "desktop.trash", "delete_data": true})", R"(ok {"action":"desktop.trash","delete_data":true})"},
      {R"({"action": "simulation.status"})", R"(ok {"action":"simulation.status"})"},
      {R"(["usage.summary", 7])", R"(ok {"action":"usage.summary","params":{"days":7}})"},
  };
}

// The actions the desktop answers itself, and those this build cannot do.
std::vector<Case> guarded_cases() {
  return {
      {R"({"action": "alerts.focus"})", "error Alert focus must be handled by the desktop app."},
      {R"({"action": "enrollment.preview.invalidate"})",
       "error Preview cancellation must be handled by the desktop app."},
      {R"({"action": "desktop.support"})", "error Support must be handled by the desktop app."},
      {R"({"action": "desktop.dashboard", "server_url": "https://x"})",
       "error Dashboard links must be handled by the desktop app."},
      {R"({"action": "desktop.update.status"})", "error Update status must be handled by the desktop app."},
      {R"({"action": "desktop.update.check"})", "error Updates must be handled by the desktop app."},
      {R"({"action": "desktop.update.install", "version": "1"})", "error Updates must be handled by the desktop app."},
      {R"({"action": "desktop.update.cancel"})", "error Updates must be handled by the desktop app."},
      {R"({"action": "simulation.start"})", "error Device simulation is unavailable in this build."},
      {R"({"action": "simulation.stop"})", "error Device simulation is unavailable in this build."},
  };
}

}  // namespace

TEST(Payload, EveryActionsAcceptedPayload) {
  for (const auto& c : accepted_cases()) EXPECT_EQ(outcome(c.request), expand(c.expected)) << c.request;
}

TEST(Payload, DesktopActionsAreGuarded) {
  for (const auto& c : guarded_cases()) EXPECT_EQ(outcome(c.request), c.expected) << c.request;
}

// Every action of the schema is reached by a case of the two tables, and the decoder takes
// each case to that very action (a name mapped to a neighbour's variant would otherwise
// pass wherever two actions build the same payload).
TEST(Payload, EveryActionDecodesToItselfFromTheTables) {
  std::set<std::string> seen;
  for (const auto& cases : {accepted_cases(), guarded_cases()}) {
    for (const auto& c : cases) {
      const json request = json::parse(expand(c.request));
      const std::string name =
          request.is_array() ? request[0].get<std::string>() : request["action"].get<std::string>();
      seen.insert(name);
      auto decoded = decode_request(request);
      if (!decoded) continue;  // the case is about a refusal by the decoder
      EXPECT_EQ(decoded->action(), name) << c.request;
    }
  }
  for (const ActionSpec& a : actions()) EXPECT_TRUE(seen.contains(std::string(a.name))) << a.name;
}

TEST(Payload, DaysAndWindows) {
  for (int d : {1, 7, 14, 30}) {
    EXPECT_EQ(outcome(R"({"action": "usage.summary", "days": )" + std::to_string(d) + "}"),
              R"(ok {"action":"usage.summary","params":{"days":)" + std::to_string(d) + "}}");
  }
  for (int d : {0, 2, 15, 31, 255}) {
    EXPECT_EQ(outcome(R"({"action": "usage.summary", "days": )" + std::to_string(d) + "}"),
              "error Choose 1, 7, 14, or 30 days.");
  }
  EXPECT_EQ(outcome(R"({"action": "guardrails.summary", "days": 7})"), "error Choose 1 or 30 days.");

  auto denials = [](unsigned days, const std::string& until, const std::string& cursor,
                    std::initializer_list<std::pair<const char*, json>> extra = {}) {
    json r = request_with("guardrails.denials", {{"days", days}, {"until", until}, {"cursor", cursor}});
    for (const auto& [k, v] : extra) r[k] = v;
    return outcome_of(r);
  };
  EXPECT_TRUE(denials(30, std::string(64, 'u'), std::string(256, 'c')).rfind("ok ", 0) == 0);
  EXPECT_EQ(denials(30, std::string(65, 'u'), ""), "error Invalid denial window.");
  EXPECT_EQ(denials(30, repeat("\u00e9", 33), ""), "error Invalid denial window.");  // 33 characters, 66 bytes
  EXPECT_EQ(denials(30, "", std::string(257, 'c')), "error Invalid denial window.");
  EXPECT_EQ(denials(7, "", ""), "error Invalid denial window.");
  EXPECT_EQ(denials(1, "", "", {{"review_version", 0u}}), "error Unsupported review version.");
  EXPECT_EQ(denials(1, "", "", {{"review_version", 2u}}), "error Unsupported review version.");
  EXPECT_EQ(denials(7, "", "", {{"review_version", 2u}}), "error Invalid denial window.");
  EXPECT_EQ(denials(1, "u", "", {{"decision", "deny"}}),
            R"(ok {"action":"guardrails.denials","params":{"cursor":"","days":1,"decision":"deny","until":"u"}})");
}

TEST(Payload, IdentifiersAndScopes) {
  EXPECT_TRUE(valid_alert_id(kUuid));
  EXPECT_TRUE(valid_alert_id(kUuidUpper));
  EXPECT_TRUE(valid_alert_id("aBcDeF01-2345-6789-AbCd-ef0123456789"));
  for (const std::string& bad : {"{" + kUuid + "}", std::string("123e4567e89b12d3a456426614174000"),
                                std::string("123e456-7e89b-12d3-a456-426614174000"),
                                std::string("123e4567-e89b-12d3-a456-4266141740\u00e9"),
                                std::string("123e4567-e89b-12d3-a456-4266141740g0"), std::string(""),
                                kUuid + "0", kUuid.substr(1)}) {
    EXPECT_FALSE(valid_alert_id(bad)) << bad;
  }
  // An upper-case identifier passes and is sent unchanged.
  EXPECT_EQ(outcome_of(request_with("alerts.acknowledge", {{"id", kUuidUpper}, {"scope", kScope}})),
            R"(ok {"action":"alerts.acknowledge","params":{"id":")" + kUuidUpper + R"(","scope":")" + kScope + "\"}}");
  const std::string upper_scope = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  EXPECT_TRUE(outcome_of(request_with("rororid.configure", {{"automatic", true}, {"scope", upper_scope}})).rfind("ok ", 0) == 0);
  for (const std::string& bad : {kScope.substr(1), kScope + "a", kScope.substr(1) + "g"}) {
    EXPECT_EQ(outcome_of(request_with("rororid.configure", {{"automatic", true}, {"scope", bad}})),
              "error Invalid Rororid connection scope.");
    EXPECT_EQ(outcome_of(request_with("alerts.acknowledge", {{"id", kUuid}, {"scope", bad}})),
              "error Invalid alert receipt.");
    EXPECT_EQ(outcome_of(request_with("guardrails.check", {{"id", kUuid}, {"scope", bad}})),
              "error Invalid check identity.");
  }
  EXPECT_EQ(outcome_of(request_with("guardrails.check", {{"id", "x"}, {"scope", kScope}})), "error Invalid check identity.");
  EXPECT_EQ(outcome_of(request_with("guardrails.check", {{"id", "x"}, {"scope", kScope}, {"review_version", 2u}})),
            "error Invalid check identity.");
  EXPECT_EQ(outcome_of(request_with("guardrails.check", {{"id", kUuid}, {"scope", kScope}, {"review_version", 2u}})),
            "error Unsupported review version.");
}

TEST(Payload, AlertReceipts) {
  auto receipt = [](std::size_t n, const std::string& odd = "") {
    json ids = json::array();
    for (std::size_t i = 0; i < n; ++i) ids.push_back(kUuid);
    if (!odd.empty()) ids.push_back(odd);
    return outcome_of(request_with("alerts.received", {{"ids", ids}, {"scope", kScope}}));
  };
  EXPECT_EQ(receipt(0), "error Invalid alert receipt.");
  EXPECT_EQ(receipt(101), "error Invalid alert receipt.");
  EXPECT_EQ(receipt(3, "nope"), "error Invalid alert receipt.");
  const std::string hundred = receipt(100);
  ASSERT_EQ(hundred.rfind("ok ", 0), 0u);
  EXPECT_EQ(json::parse(hundred.substr(3))["params"]["ids"].size(), 100u);
}

TEST(Payload, GuardrailReview) {
  auto review = [](std::initializer_list<std::pair<const char*, json>> extra) {
    json r = request_with("guardrails.review",
                          {{"id", kUuid}, {"scope", kScope}, {"label", "correct_denial"}, {"note", ""}});
    for (const auto& [k, v] : extra) r[k] = v;
    return outcome_of(r);
  };
  const json evidence = {{"evidence_sha256", kScope}, {"expected_revision", 0u}, {"request_id", kUuid}};
  auto v1 = [&](std::initializer_list<std::pair<const char*, json>> extra) {
    json r = request_with("guardrails.review", {{"id", kUuid}, {"scope", kScope}, {"label", "correct_denial"},
                                                {"note", ""}, {"review_version", 1u}});
    r.update(evidence);
    for (const auto& [k, v] : extra) {
      if (v.is_null()) r.erase(k); else r[k] = v;
    }
    return outcome_of(r);
  };

  EXPECT_EQ(review({}), R"(ok {"action":"guardrails.review","params":{"id":")" + kUuid +
                            R"(","label":"correct_denial","note":"","scope":")" + kScope + "\"}}");
  EXPECT_EQ(review({{"label", "False_positive"}}), "error Invalid check review.");
  EXPECT_EQ(review({{"label", "false_positive"}}).rfind("ok ", 0), 0u);
  EXPECT_EQ(review({{"label", "insufficient_context"}}), "error Invalid check review.");
  EXPECT_EQ(review({{"label", "insufficient_context"}, {"review_version", 2u}}), "error Invalid check review.");
  EXPECT_EQ(review({{"review_version", 2u}}), "error Unsupported review version.");
  EXPECT_EQ(review({{"request_id", kUuid}}), "error Unsupported review version.");
  EXPECT_EQ(review({{"expected_revision", 0u}}), "error Unsupported review version.");
  EXPECT_EQ(review({{"id", "x"}, {"request_id", kUuid}}), "error Invalid check review.");
  // The note is counted in characters: 2000 four-byte characters pass.
  EXPECT_EQ(review({{"note", repeat("\U0001F600", 2000)}}).rfind("ok ", 0), 0u);
  EXPECT_EQ(review({{"note", repeat("\U0001F600", 2001)}}), "error Invalid check review.");
  EXPECT_EQ(review({{"note", std::string("a\0b", 3)}}), "error Invalid check review.");

  EXPECT_EQ(v1({}).rfind("ok ", 0), 0u);
  EXPECT_EQ(v1({{"label", "insufficient_context"}}).rfind("ok ", 0), 0u);
  EXPECT_EQ(v1({{"evidence_sha256", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"}}).rfind("ok ", 0), 0u);
  EXPECT_EQ(v1({{"expected_revision", nullptr}}), "error Invalid review evidence.");
  EXPECT_EQ(v1({{"evidence_sha256", nullptr}}), "error Invalid review evidence.");
  EXPECT_EQ(v1({{"evidence_sha256", kScope.substr(1)}}), "error Invalid review evidence.");
  EXPECT_EQ(v1({{"request_id", nullptr}}), "error Invalid review evidence.");
  EXPECT_EQ(v1({{"request_id", "x"}}), "error Invalid review evidence.");
  EXPECT_EQ(v1({{"note", std::string("\0", 1)}}), "error Invalid check review.");
}

TEST(Payload, EnrollmentAndCredentials) {
  const std::string tenant36 = std::string(36, 't');
  EXPECT_EQ(outcome_of(request_with("enrollment.connect", {{"link", "l"}, {"tenant_id", tenant36}})),
            R"(ok {"action":"enrollment.connect","params":{"link":"l","tenant_id":")" + tenant36 + "\"}}");
  EXPECT_EQ(outcome_of(request_with("enrollment.connect", {{"link", "l"}, {"tenant_id", std::string(35, 't')}})),
            "error Preview the organization before connecting.");
  EXPECT_EQ(outcome_of(request_with("enrollment.connect", {{"link", "l"}, {"tenant_id", std::string(37, 't')}})),
            "error Preview the organization before connecting.");
  EXPECT_EQ(outcome_of(request_with("enrollment.connect", {{"link", " "}, {"tenant_id", "t"}})),
            "error Paste an enrollment link of at most 8192 bytes.");
  // The generation is checked elsewhere and never sent.
  EXPECT_EQ(outcome_of(request_with("enrollment.preview", {{"link", "l"}, {"generation", 9u}})),
            R"(ok {"action":"enrollment.preview","params":{"link":"l"}})");

  EXPECT_EQ(outcome_of(request_with("local-runtime.connect", {{"password", ""}})),
            R"(ok {"action":"local-runtime.connect","params":{"password":""}})");
  EXPECT_EQ(outcome_of(request_with("local-runtime.connect", {{"password", std::string(1024, 'p')}})).rfind("ok ", 0), 0u);
  EXPECT_EQ(outcome_of(request_with("local-runtime.connect", {{"password", std::string(1025, 'p')}})),
            "error Enter a valid local administrator password.");

  const std::string key256(256, 'k');
  EXPECT_EQ(outcome_of(request_with("api-key.connect", {{"api_key", std::string(22, ' ') + key256 + std::string(22, '\n')}})),
            R"(ok {"action":"api-key.connect","params":{"api_key":")" + key256 + "\"}}");
  EXPECT_EQ(outcome_of(request_with("api-key.connect", {{"api_key", key256 + "k"}})), "error Enter a valid Kestrivane API key.");
  EXPECT_EQ(outcome_of(request_with("api-key.connect", {{"api_key", " \t\r\n\u3000\u00a0\u0085"}})),
            "error Enter a valid Kestrivane API key.");
  EXPECT_EQ(outcome_of(request_with("api-key.connect", {{"api_key", ""}})), "error Enter a valid Kestrivane API key.");
}

TEST(Payload, TrimmingWorksOnCharactersNotBytes) {
  // U+2003, U+3000, U+0085 and U+00A0 are white space; U+0145 (C5 85) and U+00E0 (C3 A0) end in
  // bytes that look like white space code points but are letters, so they stay whole.
  EXPECT_EQ(outcome_of(request_with("api-key.connect", {{"api_key", "\u2003\u3000k\u0145\u0085"}})),
            R"(ok {"action":"api-key.connect","params":{"api_key":"k)" "\u0145" R"("}})");
  EXPECT_EQ(outcome_of(request_with("api-key.connect", {{"api_key", "\u00a0\u00e0\u00a0"}})),
            R"(ok {"action":"api-key.connect","params":{"api_key":")" "\u00e0" R"("}})");
  // Zero-width space is not white space.
  EXPECT_EQ(outcome_of(request_with("api-key.connect", {{"api_key", "\u200b"}})),
            R"(ok {"action":"api-key.connect","params":{"api_key":")" "\u200b" R"("}})");
}

TEST(Payload, CheckPreview) {
  std::atomic<std::uint64_t> counter{5};
  EXPECT_TRUE(check_preview(nullptr, 99).ok());
  EXPECT_TRUE(check_preview(&counter, 5).ok());
  for (std::uint64_t stale : {4u, 6u}) {
    auto r = check_preview(&counter, stale);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The enrollment preview was cancelled.");
  }
  auto preview = decode_request(request_with("enrollment.preview", {{"link", "l"}, {"generation", 4u}}));
  ASSERT_TRUE(preview.ok());
  EXPECT_FALSE(check_preview(*preview, &counter).ok());
  EXPECT_TRUE(check_preview(*preview, nullptr).ok());
  counter = 4;
  EXPECT_TRUE(check_preview(*preview, &counter).ok());
  auto other = decode_request(request_with("status", {}));
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(check_preview(*other, &counter).ok());
}

TEST(Payload, WriterNeverThrowsOnInvalidUtf8) {
  // A value built in code (not parsed) may hold bytes that are not UTF-8.
  auto r = decode_request(request_with("local-runtime.connect", {{"password", std::string("a\xff\xc3", 3)}}));
  ASSERT_TRUE(r.ok());
  auto payload = std::move(r).value().payload();
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(compact(*payload), "{\"action\":\"local-runtime.connect\",\"params\":{\"password\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}}");
  auto fault = decode_request(request_with("usage.summary", {{"days", std::string("\xff")}}));
  ASSERT_FALSE(fault.ok());
  EXPECT_NE(fault.error().find("string \"\xEF\xBF\xBD\""), std::string::npos);
}

TEST(Payload, ProxySettings) {
  constexpr std::string_view kRefused = "error Enter valid proxy settings.";
  // A manual request with a good address, changed by `extra` (null removes a key).
  auto manual = [](std::initializer_list<std::pair<const char*, json>> extra, std::string_view action = "proxy.save") {
    json r = request_with(action, {{"mode", "manual"}, {"url", "http://proxy:8080"}});
    for (const auto& [k, v] : extra) r[k] = v;
    return outcome_of(r);
  };
  auto params_of = [](const std::string& outcome) {
    EXPECT_EQ(outcome.rfind("ok ", 0), 0u) << outcome;
    return outcome.rfind("ok ", 0) == 0 ? json::parse(outcome.substr(3))["params"] : json();
  };
  auto entries = [](std::size_t n, const std::string& entry) { return json(std::vector<std::string>(n, entry)); };

  // The mode is compared exactly; "direct" ignores everything else, however bad.
  for (std::string_view action : {"proxy.test", "proxy.save"}) {
    for (const char* mode : {"Direct", "MANUAL", " direct", "manual ", "", "auto"}) {
      EXPECT_EQ(outcome_of(request_with(action, {{"mode", mode}})), kRefused) << mode;
    }
    EXPECT_EQ(outcome_of(request_with(action, {{"mode", "direct"}, {"url", std::string(5000, 'u') + "@"},
                                               {"bypass", entries(100, "")}, {"password", ""}})),
              "ok {\"action\":\"" + std::string(action) + "\",\"params\":{\"mode\":\"direct\"}}");
  }

  struct Refusal {
    const char* what;
    std::string outcome;
  };
  const std::vector<Refusal> refused = {
      {"url only white space", manual({{"url", " \t\u3000 "}})},
      {"url of 2049 bytes that trims to 2047", manual({{"url", " " + std::string(2047, 'u') + " "}})},
      {"65 bypass entries", manual({{"bypass", entries(65, "a")}})},
      {"bypass entry of 256 bytes", manual({{"bypass", json::array({"a", std::string(256, 'b')})}})},
      {"empty bypass entry", manual({{"bypass", json::array({"a", ""})}})},
      {"username of 257 bytes before trimming", manual({{"username", " " + std::string(256, 'n')}})},
      {"present empty password", manual({{"password", ""}})},
      {"password of 1025 bytes", manual({{"password", std::string(1025, 'p')}})},
      // Credentials written into the address, in every spelling a URL reader might accept.
      {"user and password", manual({{"url", "http://user:secret@proxy:8080"}})},
      {"user only", manual({{"url", "https://user@proxy"}})},
      {"empty user", manual({{"url", "http://@proxy:8080"}})},
      {"upper-case scheme", manual({{"url", "HTTP://user@proxy"}})},
      {"no scheme", manual({{"url", "user:secret@proxy:8080"}})},
      {"one slash", manual({{"url", "http:/user@proxy"}})},
      {"backslashes", manual({{"url", "http:\\\\user@proxy"}})},
      {"surrounding space", manual({{"url", " http://user@proxy "}})},
      {"test action too", manual({{"url", "http://user@proxy"}}, "proxy.test")},
  };
  for (const auto& c : refused) EXPECT_EQ(c.outcome, kRefused) << c.what;

  // Limits that pass, and what is trimmed.
  EXPECT_EQ(params_of(manual({{"url", std::string(2048, 'u')}}))["url"].get<std::string>().size(), 2048u);
  EXPECT_EQ(params_of(manual({{"bypass", entries(64, std::string(255, 'b'))}}))["bypass"].size(), 64u);
  EXPECT_EQ(params_of(manual({{"username", std::string(256, 'n')}, {"password", std::string(1024, 'p')}}))
                ["password"].get<std::string>().size(),
            1024u);
  EXPECT_EQ(manual({{"url", "\u2003http://proxy:8080\n"}, {"bypass", json::array({" ", "B.example"})},
                    {"username", " bob\u00a0"}, {"password", " secret "}}),
            R"(ok {"action":"proxy.save","params":{"bypass":[" ","B.example"],"mode":"manual","password":" secret ",)"
            R"("url":"http://proxy:8080","username":"bob"}})");
  // Null and absent passwords send no password; an empty user name is sent as such.
  for (const json& password : {json(), json("absent")}) {
    json r = request_with("proxy.test", {{"mode", "manual"}, {"url", "http://proxy:8080"}});
    if (password.is_null()) r["password"] = nullptr;
    EXPECT_EQ(outcome_of(r), R"(ok {"action":"proxy.test","params":{"bypass":[],"mode":"manual",)"
                             R"("url":"http://proxy:8080","username":""}})");
  }
  // The array form fills the defaults at its tail.
  EXPECT_EQ(outcome(R"(["proxy.save", "manual", " http://proxy:8080 "])"),
            R"(ok {"action":"proxy.save","params":{"bypass":[],"mode":"manual","url":"http://proxy:8080","username":""}})");
}

TEST(Payload, EnrollmentParameters) {
  constexpr std::string_view kBadLink = "error Paste an enrollment link of at most 8192 bytes.";
  constexpr std::string_view kBadCertificate = "error Choose an ASCII PEM certificate file of at most 32 KiB.";
  auto preview = [](const json& link, std::optional<json> certificate = std::nullopt) {
    json r = request_with("enrollment.preview", {{"link", link}, {"generation", 1u}});
    if (certificate) r["ca_certificate"] = *certificate;
    return outcome_of(r);
  };
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

  const std::vector<Case> cases = {
      {preview(""), std::string(kBadLink)},
      {preview(" \n\u3000"), std::string(kBadLink)},
      {preview(std::string(8193, 'l')), std::string(kBadLink)},
      // Counted before trimming: mostly white space still fails.
      {preview(std::string(8000, ' ') + "l" + std::string(192, ' ')), std::string(kBadLink)},
      // The link is looked at first.
      {preview(" ", json("")), std::string(kBadLink)},
      {preview("l", json("")), std::string(kBadCertificate)},
      {preview("l", json(std::string(32769, 'c'))), std::string(kBadCertificate)},
      {preview("l", json("# issued by Caf\u00e9\n" + pem)), std::string(kBadCertificate)},
      {preview("l", json(pem + "\x80")), std::string(kBadCertificate)},
      {preview("l", json()), R"(ok {"action":"enrollment.preview","params":{"link":"l"}})"},
      {preview("\tl ", json(std::string("a\0b\r\n", 5))),
       "ok {\"action\":\"enrollment.preview\",\"params\":{\"ca_certificate\":\"a\\u0000b\\r\\n\",\"link\":\"\\tl \"}}"},
      // "enrollment.connect" checks the link and certificate before the tenant.
      {outcome_of(request_with("enrollment.connect", {{"link", "l"}, {"tenant_id", "t"}, {"ca_certificate", ""}})),
       std::string(kBadCertificate)},
      {outcome_of(request_with("enrollment.connect", {{"link", "l"}, {"tenant_id", kUuid}, {"ca_certificate", pem}})),
       "ok " + compact(json{{"action", "enrollment.connect"},
                            {"params", {{"ca_certificate", pem}, {"link", "l"}, {"tenant_id", kUuid}}}})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].request, cases[i].expected) << "case " << i;
  EXPECT_EQ(preview(std::string(8192, 'l')).rfind("ok ", 0), 0u);
  EXPECT_EQ(preview("l", json(std::string(32768, 'c'))).rfind("ok ", 0), 0u);
}

TEST(Payload, LimitsCountBytesNotCharacters) {
  // Each text below has fewer characters than its limit but more bytes ("é" is two bytes).
  const std::string e = "\u00e9";
  const std::vector<Case> refused = {
      {outcome_of(request_with("local-runtime.connect", {{"password", repeat(e, 513)}})),
       "error Enter a valid local administrator password."},
      {outcome_of(request_with("api-key.connect", {{"api_key", repeat(e, 129)}})),
       "error Enter a valid Kestrivane API key."},
      {outcome_of(request_with("guardrails.denials", {{"days", 1u}, {"until", ""}, {"cursor", repeat(e, 129)}})),
       "error Invalid denial window."},
      {outcome_of(request_with("enrollment.preview", {{"link", repeat(e, 4097)}, {"generation", 1u}})),
       "error Paste an enrollment link of at most 8192 bytes."},
      {outcome_of(request_with("proxy.save", {{"mode", "manual"}, {"url", "http://p"}, {"username", repeat(e, 129)}})),
       "error Enter valid proxy settings."},
      {outcome_of(request_with("proxy.save", {{"mode", "manual"}, {"url", "http://p"}, {"bypass", {repeat(e, 128)}}})),
       "error Enter valid proxy settings."},
      {outcome_of(request_with("proxy.save", {{"mode", "manual"}, {"url", "http://p"}, {"password", repeat(e, 513)}})),
       "error Enter valid proxy settings."},
      {outcome_of(request_with("proxy.save", {{"mode", "manual"}, {"url", repeat(e, 1025)}})),
       "error Enter valid proxy settings."},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(refused[i].request, refused[i].expected) << "case " << i;

  // The tenant is any 36 bytes: 18 two-byte characters pass.
  EXPECT_EQ(outcome_of(request_with("enrollment.connect", {{"link", "l"}, {"tenant_id", repeat(e, 18)}})),
            "ok {\"action\":\"enrollment.connect\",\"params\":{\"link\":\"l\",\"tenant_id\":\"" + repeat(e, 18) + "\"}}");
  EXPECT_EQ(outcome_of(request_with("enrollment.connect", {{"link", "l"}, {"tenant_id", repeat(e, 18) + "t"}})),
            "error Preview the organization before connecting.");
}
