/*
 * Checks how version texts become sortable keys and how two builds are compared. version_key reads
 * a text alone, build_order takes the key of a commit build (a text ending in + and hex digits)
 * from its JSON identity instead, and newer_build compares two builds, each given as text plus
 * identity. The helpers build identities around one shared commit, so the suffix of a commit build
 * has to match its start. An unusable text or identity gives an empty result.
 */
#include "sensor/version_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using halvenor::sensor::build_order;
using halvenor::sensor::newer_build;
using halvenor::sensor::version_key;
using halvenor::sensor::version_number;
using halvenor::sensor::VersionKey;
using nlohmann::json;

namespace {

// Forty lowercase hex digits; the suffixes 6ec31af and 6ec31af0 used below are prefixes of it.
const std::string kCommit = "6ec31af0123456789abcdef0123456789abcdef0";

json identity(std::string version, long long source_ts) {
  return json{{"version", version}, {"source_commit", kCommit}, {"source_timestamp", source_ts}};
}

// The source time stays in the identity next to the publication time, so a test can give them
// different values and see which one the key takes.
json published(std::string version, long long source_ts, long long publication_ts) {
  json id = identity(version, source_ts);
  id["published_at"] = "2026-11-12T10:00:00Z";
  id["publication_timestamp"] = publication_ts;
  return id;
}

}  // namespace

TEST(VersionKey, KeysOfTheGrammar) {
  struct Case {
    std::string text;
    // Expected key from left to right: release numbers, stage (-1 dev only, 0 alpha, 1 beta, 2
    // candidate, 3 final), stage number, post number or -1 for none, true when there is no dev
    // part, dev number. 1.0a1.dev2 thus gives {1}, 0, 1, -1, false, 2.
    VersionKey key;
  };
  // Trailing zeros are dropped down to one number, so 1.0.0 gives {1} and 0.0 gives {0}. A
  // pre-release number too large for 64 bits becomes 0 while the text stays valid.
  const std::vector<Case> cases = {
      {"1", {{1}, 3, 0, -1, true, 0}},
      {"1.0", {{1}, 3, 0, -1, true, 0}},
      {"1.0.0", {{1}, 3, 0, -1, true, 0}},
      {"v1.0", {{1}, 3, 0, -1, true, 0}},
      {" 1.0 ", {{1}, 3, 0, -1, true, 0}},
      {"\xE3\x80\x80" "1.0\xC2\xA0", {{1}, 3, 0, -1, true, 0}},
      {"0.0", {{0}, 3, 0, -1, true, 0}},
      {"1.0a1", {{1}, 0, 1, -1, true, 0}},
      {"1.0-ALPHA.1", {{1}, 0, 1, -1, true, 0}},
      {"1.0rc2", {{1}, 2, 2, -1, true, 0}},
      {"1.0c2", {{1}, 2, 2, -1, true, 0}},
      {"1.0-preview2", {{1}, 2, 2, -1, true, 0}},
      {"1.0.pre2", {{1}, 2, 2, -1, true, 0}},
      {"1.0b", {{1}, 1, 0, -1, true, 0}},
      {"1.0.post1", {{1}, 3, 0, 1, true, 0}},
      {"1.0.dev3", {{1}, -1, 0, -1, false, 3}},
      {"1.0a1.dev2", {{1}, 0, 1, -1, false, 2}},
      {"1.0.post1.dev1", {{1}, 3, 0, 1, false, 1}},
      {"2026.11.12+6ec31af", {{2026, 11, 12}, 3, 0, -1, true, 0}},
      {"1.0a99999999999999999999", {{1}, 0, 0, -1, true, 0}},
      {"1.0.post9223372036854775807", {{1}, 3, 0, 9223372036854775807LL, true, 0}},
      {"18446744073709551615", {{18446744073709551615ULL}, 3, 0, -1, true, 0}},
  };
  for (const Case& c : cases) {
    std::optional<VersionKey> key = version_key(c.text);
    ASSERT_TRUE(key.has_value()) << c.text;
    EXPECT_EQ(*key, c.key) << c.text;
  }
}

TEST(VersionKey, RefusedTexts) {
  // Release numbers stop at 18446744073709551615; one more is refused, not zeroed. A + suffix
  // needs a date-like release and at least seven lowercase hex digits, and the leading space that
  // a plain version may have is refused there.
  for (const char* text : {"", "v", "V1.0", "1.0-1", "1.0-snapshot", "1..0", "1.0 beta",
                           "18446744073709551616", "1.2.3+6ec31af", "2026.11.12+6EC31AF",
                           "2026.11.12+6ec31a", "2026.11.12+", "2026.1+6ec31af+1",
                           " 2026.11.12+6ec31af", "1.0+6ec31af",
                           // post-release numbers are signed: no wrapping past the maximum
                           "1.0.post9223372036854775808", "1.0.post99999999999999999999"}) {
    EXPECT_FALSE(version_key(text).has_value()) << '"' << text << '"';
  }
}

TEST(VersionKey, Order) {
  // Reading the key fields from the left explains each place: 1.0.post1.dev1 sorts after 1.0
  // because post number 1 against -1 decides before the dev flag counts.
  const std::vector<std::string> ascending = {
      "1.0.dev3", "1.0a1.dev2", "1.0a1", "1.0a1.post1", "1.0a2", "1.0b1", "1.0rc1",
      "1.0", "1.0.post1.dev1", "1.0.post1", "1.0.1", "1.1", "1.10"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = version_key(ascending[i]);
    auto b = version_key(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*version_key("1.2"), *version_key("1.2.0"));
}

TEST(VersionNumber, TakesDigitsEvenWhenTooLarge) {
  auto n = version_number("12ab");
  EXPECT_EQ(n.value, 12u);
  EXPECT_EQ(n.digits, 2u);
  // Twenty nines exceed 64 bits: the value falls to 0, yet all 20 digits count as read. That tells
  // this case from x1, where the digit count is 0 as well.
  n = version_number("99999999999999999999x");
  EXPECT_EQ(n.value, 0u);
  EXPECT_EQ(n.digits, 20u);
  n = version_number("x1");
  EXPECT_EQ(n.value, 0u);
  EXPECT_EQ(n.digits, 0u);
}

TEST(BuildOrder, CommitBuildsAreKeyedByTheirIdentity) {
  const std::string v = "2026.11.12+6ec31af";
  // An unpublished commit build gets {10000, 0, source time}. The leading 10000 puts it above
  // plain versions with a smaller first number, such as 2026.11.13.
  EXPECT_EQ(build_order(v, identity(v, 1794472460)),
            (VersionKey{{10000, 0, 1794472460}, 3, 0, -1, true, 0}));
  // Once published, the middle number is 1 and the publication time takes the last place; the
  // source time of 1 leaves no trace in the key.
  EXPECT_EQ(build_order(v, published(v, 1, 1794472460)),
            (VersionKey{{10000, 1, 1794472460}, 3, 0, -1, true, 0}));

  // The two publication fields count only as a pair: either one alone gives no key instead of
  // falling back to unpublished.
  json no_stamp = identity(v, 1794472460);
  no_stamp["published_at"] = "2026-11-12T10:00:00Z";
  EXPECT_FALSE(build_order(v, no_stamp));
  json published_false = identity(v, 1794472460);
  published_false["published_at"] = false;
  EXPECT_FALSE(build_order(v, published_false));
  json stamp_only = identity(v, 1794472460);
  stamp_only["publication_timestamp"] = 5;
  EXPECT_FALSE(build_order(v, stamp_only));
  // Null in both fields reads the same as leaving them out, so this is an ordinary unpublished
  // build.
  json nulls = identity(v, 1794472460);
  nulls["published_at"] = nullptr;
  nulls["publication_timestamp"] = nullptr;
  EXPECT_TRUE(build_order(v, nulls));
}

TEST(BuildOrder, RefusedIdentities) {
  const std::string v = "2026.11.12+6ec31af";
  // Spoils one field of an otherwise valid identity, so a refusal can only come from that field.
  auto with = [&](const char* key, json value) {
    json id = identity(v, 1794472460);
    id[key] = std::move(value);
    return id;
  };
  // The commit has to be 40 lowercase digits starting with the version's suffix, and the time a
  // positive JSON integer: 1794472460.0 is refused although its value is whole, whether built in
  // code or parsed from text.
  const std::vector<json> refused = {
      json(nullptr),
      json::array(),
      with("version", "2026.11.12+6ec31aa"),
      with("version", 1),
      with("source_commit", "0ec31af0123456789abcdef0123456789abcdef0"),
      with("source_commit", "6ec31af0123456789abcdef0123456789abcdef"),
      with("source_commit", "6ec31af0123456789abcdef0123456789abcdeF0"),
      with("source_timestamp", 0),
      with("source_timestamp", -5),
      with("source_timestamp", 1794472460.0),
      with("source_timestamp", "1794472460"),
      json::parse(R"({"version":"2026.11.12+6ec31af","source_commit":")" + kCommit +
                  R"(","source_timestamp":1794472460.0})"),
  };
  for (const json& id : refused) EXPECT_FALSE(build_order(v, id)) << id.dump();
  json missing = identity(v, 1);
  missing.erase("source_timestamp");
  EXPECT_FALSE(build_order(v, missing));
}

TEST(BuildOrder, PlainVersionsIgnoreTheIdentity) {
  EXPECT_EQ(build_order("1.2", nullptr), version_key("1.2"));
  EXPECT_FALSE(build_order("V1.2", nullptr));
}

TEST(NewerBuild, Comparisons) {
  const std::string a = "2026.11.12+6ec31af";
  const std::string b = "2026.11.13+6ec31af0";
  // Published beats unpublished whatever the times: {10000, 1, 100} is above {10000, 0, 999999}.
  EXPECT_TRUE(newer_build(a, b, published(a, 1, 100), identity(b, 999999)));
  EXPECT_FALSE(newer_build(b, a, identity(b, 999999), published(a, 1, 100)));
  json later = identity(b, 2000);
  later["version"] = b;
  EXPECT_TRUE(newer_build(b, a, later, identity(a, 1000)));
  EXPECT_FALSE(newer_build(a, b, identity(a, 1000), later));
  EXPECT_FALSE(newer_build("1.2", "1.2.0", nullptr, nullptr));
  // A build is not newer than its own text, although the keys alone, {10000, 1, 5} against {10000,
  // 0, 1}, would say so.
  EXPECT_FALSE(newer_build(a, a, published(a, 1, 5), identity(a, 1)));
  // A plain version loses to a commit build even with a later date, since 2026 meets 10000 in the
  // first place.
  EXPECT_FALSE(newer_build("2026.11.13", a, nullptr, identity(a, 1794472460)));
  EXPECT_TRUE(newer_build(a, "2026.11.13", identity(a, 1794472460), nullptr));
  // A text without a key makes the answer false on either side, so false does not mean that the
  // other build is newer.
  EXPECT_FALSE(newer_build("1.3", "junk", nullptr, nullptr));
  EXPECT_FALSE(newer_build("junk", "1.3", nullptr, nullptr));
  EXPECT_TRUE(newer_build("1.10", "1.9", nullptr, nullptr));
}
