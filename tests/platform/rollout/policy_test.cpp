// The rollout policy: strict reading and validation, the per-installation bucket, and which
// step applies when.
#include <gtest/gtest.h>

#include <functional>

#include "platform/rollout/policy.hpp"

namespace {

using namespace halvenor::platform::updater::rollout;
using nlohmann::json;

// Both values are json rather than integers, so a case can pass 1.5, -1 or a number too large for
// the field and have it reach the reader unchanged.
json step(json after_hours, json percent) { return {{"after_hours", after_hours}, {"percent", percent}}; }

// With the defaults and good steps this is a valid policy, so a test that changes one argument or
// one key afterwards has exactly that one departure to blame. Steps must come in as a JSON array,
// because a bare step would be an object and is refused.
json policy_json(json steps, std::string starts_at = "2026-11-12T00:00:00Z", bool paused = false) {
  return {{"schema_version", 1}, {"starts_at", starts_at}, {"paused", paused}, {"steps", steps}};
}

json manifest_with(json rollout) { return {{"version", "x"}, {"rollout", rollout}}; }

constexpr std::int64_t start = 1794441600;  // 2026-11-12T00:00:00Z

// The reader turns the hours of each step into absolute Unix seconds: with the start at
// 1794441600, hour 24 becomes 1794441600 + 86400 = 1794528000. The first two steps share 10
// percent on purpose, since a percent may stay level and only a fall is refused.
TEST(PolicyFromManifest, KeepsStepsAsStartTimesAndPercents) {
  json steps = json::array({step(0, 10), step(24, 10), step(72, 100)});
  halvenor::util::Result<Policy> policy = Policy::from_manifest(manifest_with(policy_json(steps)));
  ASSERT_TRUE(policy) << policy.error();
  using Steps = std::vector<std::pair<std::int64_t, std::uint8_t>>;
  EXPECT_EQ(policy->steps(), (Steps{{start, 10}, {start + 24 * 3600, 10}, {start + 72 * 3600, 100}}));
  EXPECT_FALSE(policy->paused());

  // The +00:00 spelling must give the same second as Z. Paused is true here so that both values of
  // the flag are seen to come through.
  halvenor::util::Result<Policy> with_offset =
      Policy::from_manifest(manifest_with(policy_json(json::array({step(0, 100)}), "2026-11-12T00:00:00+00:00", true)));
  ASSERT_TRUE(with_offset);
  EXPECT_EQ(with_offset->steps().front().first, start);
  EXPECT_TRUE(with_offset->paused());

  // A repeated key keeps its last value, as the generic reader leaves it.
  halvenor::util::Result<Policy> repeated = Policy::from_manifest(json::parse(
      R"({"rollout":{"schema_version":7,"schema_version":1,"starts_at":"2026-11-12T00:00:00Z","paused":false,)"
      R"("steps":[{"after_hours":0,"percent":100}]}})"));
  EXPECT_TRUE(repeated);
}

// Each manifest is read twice: from_manifest must give the one general message, and from_rollout
// must name the rule that was broken. A new rule needs a row here with the text that tells it
// apart.
TEST(PolicyFromManifest, RefusesEveryBrokenRule) {
  const json good_steps = json::array({step(0, 100)});
  // A console says one sentence whatever the fault; whoever wrote the policy is told the rule.
  struct Case {
    const char* name;
    json manifest;
    // Looked up as a part of the error, not compared with the whole of it, so a row may hold just
    // the fragment that identifies the rule.
    std::string rule;
  };
  // Every call starts from a fresh valid rollout, so changes made for one case cannot leak into
  // the next.
  auto with = [&](const std::function<void(json&)>& change) {
    json rollout = policy_json(good_steps);
    change(rollout);
    return manifest_with(rollout);
  };
  auto starting = [&](const char* starts_at) { return manifest_with(policy_json(good_steps, starts_at)); };
  auto stepping = [&](json steps) { return manifest_with(policy_json(steps)); };
  const std::string utc_form = " must be a UTC time written YYYY-MM-DDThh:mm:ssZ or YYYY-MM-DDThh:mm:ss+00:00";
  const std::string not_real = " is not a real date and time";
  const std::string percent_rule = R"(: "percent" must be a whole number from 0 to 100)";
  const std::string hours_rule = R"(: "after_hours" must be a whole number of hours, 0 or more)";
  const std::string object_rule =
      R"(the rollout policy must be an object with the keys "schema_version", "starts_at", "paused" and "steps")";
  // Several rows sit right at a limit. 256 would become 0 if it were narrowed to the 8-bit percent
  // before the range check. 18446744073709551616 is 2^64, which the JSON parser can keep only as a
  // floating-point number, so it fails as not whole. 2562047788015216 hours is the smallest count
  // whose seconds, 9223372036854777600, exceed the signed 64-bit maximum, so the limit on the
  // start must be checked without overflowing first. Hour 24 after 9999-12-31T00:00:00Z falls one
  // second past the last allowed start.
  const Case cases[] = {
      {"no rollout", json{{"version", "x"}}, object_rule},
      {"rollout null", manifest_with(nullptr), object_rule},
      {"rollout an array", manifest_with(json::array({1, "2026-11-12T00:00:00Z", false, good_steps})), object_rule},
      {"extra key in rollout", with([](json& r) { r["note"] = 1; }),
       R"(the rollout policy has the key "note", which is not one of "schema_version", "starts_at", "paused" and "steps")"},
      {"missing paused", with([](json& r) { r.erase("paused"); }), R"(the rollout policy lacks "paused")"},
      {"schema_version text", with([](json& r) { r["schema_version"] = "1"; }), R"("schema_version" must be the whole number 1)"},
      {"schema_version 1.0", with([](json& r) { r["schema_version"] = 1.0; }), R"("schema_version" must be the whole number 1)"},
      {"schema_version 2", with([](json& r) { r["schema_version"] = 2; }),
       R"("schema_version" must be 1, the only one consoles read (it is 2))"},
      {"paused as text", with([](json& r) { r["paused"] = "false"; }), R"("paused" must be true or false)"},
      {"starts_at not text", with([](json& r) { r["starts_at"] = 0; }), R"("starts_at" must be a text)"},
      {"steps not an array", with([](json& r) { r["steps"] = step(0, 100); }), R"("steps" must be an array of steps)"},
      {"no steps", stepping(json::array()), R"("steps" must hold at least one step)"},
      {"extra key in a step", stepping(json::array({{{"after_hours", 0}, {"percent", 100}, {"x", 0}}})),
       R"(step 1 has the key "x", which is not one of "after_hours" and "percent")"},
      {"step without percent", stepping(json::array({{{"after_hours", 0}}})), R"(step 1 lacks "percent")"},
      {"step not an object", stepping(json::array({step(0, 10), 100})),
       R"(step 2 must be an object with the keys "after_hours" and "percent")"},
      {"after_hours negative", stepping(json::array({step(0, 10), step(-1, 100)})), ("step 2" + hours_rule)},
      {"after_hours fractional", stepping(json::array({step(0, 10), step(1.5, 100)})), ("step 2" + hours_rule)},
      {"after_hours beyond 64 bits", stepping(json::parse(R"([{"after_hours":0,"percent":10},{"after_hours":18446744073709551616,"percent":100}])")),
       ("step 2" + hours_rule)},
      {"percent beyond 255", stepping(json::array({step(0, 256)})), ("step 1" + percent_rule)},
      {"percent 101", stepping(json::array({step(0, 101)})), ("step 1" + percent_rule)},
      {"first step after hour 1", stepping(json::array({step(1, 100)})), R"(step 1 must have "after_hours" 0)"},
      {"hours not growing", stepping(json::array({step(0, 10), step(24, 10), step(24, 100)})),
       R"(step 3 must begin later than step 2 ("after_hours" 24 after 24))"},
      {"percent falling", stepping(json::array({step(0, 50), step(24, 20), step(48, 100)})),
       "step 2 must not lower the percent of step 1 (20 after 50)"},
      {"last percent 99", stepping(json::array({step(0, 10), step(24, 99)})),
       "the last step must reach 100 percent, so that every console takes the release in the end (it has 99)"},
      {"hours overflow seconds", stepping(json::array({step(0, 10), step(std::uint64_t{2562047788015216}, 100)})),
       "step 2 would begin after 9999-12-31T23:59:59Z"},
      {"step past 9999", manifest_with(policy_json(json::array({step(0, 10), step(24, 100)}), "9999-12-31T00:00:00Z")),
       "step 2 would begin after 9999-12-31T23:59:59Z"},
      {"fraction of a second", starting("2026-11-12T00:00:00.0Z"), utc_form},
      {"minus-zero offset", starting("2026-11-12T00:00:00-00:00"), utc_form},
      {"other offset", starting("2026-11-12T02:00:00+02:00"), utc_form},
      {"lower-case t", starting("2026-11-12t00:00:00Z"), utc_form},
      {"lower-case z", starting("2026-11-12T00:00:00z"), utc_form},
      {"no zone", starting("2026-11-12T00:00:00"), utc_form},
      {"space for T", starting("2026-11-12 00:00:00Z"), utc_form},
      {"short year", starting("226-11-12T00:00:00Z"), utc_form},
      {"month 13", starting("2026-13-12T00:00:00Z"), R"("starts_at" "2026-13-12T00:00:00Z" is not a real date and time)"},
      {"day 31 of November", starting("2026-11-31T00:00:00Z"), not_real},
      {"hour 24", starting("2026-11-12T24:00:00Z"), not_real},
      {"year 0000", starting("0000-01-01T00:00:00Z"), " must have a year from 0001 and seconds below 60"},
      {"second 60", starting("2016-12-31T23:59:60Z"), " must have a year from 0001 and seconds below 60"},
  };
  for (const Case& c : cases) {
    halvenor::util::Result<Policy> policy = Policy::from_manifest(c.manifest);
    ASSERT_FALSE(policy) << c.name;
    EXPECT_EQ(policy.error(), invalid_policy_message) << c.name;
    // A missing rollout is handed over as null, so the first two rows reach from_rollout as the
    // same input and expect the same rule.
    halvenor::util::Result<Policy> told = Policy::from_rollout(c.manifest.value("rollout", json()));
    ASSERT_FALSE(told) << c.name;
    EXPECT_NE(told.error().find(c.rule), std::string::npos) << c.name << ": " << told.error();
  }
}

// The upper limit is inclusive: 23 hours after 00:59:59 is 23:59:59 on the last day of 9999,
// exactly latest_start. One more second would have to be refused.
TEST(PolicyFromManifest, LastPossibleStepStartIsAccepted) {
  json steps = json::array({step(0, 10), step(23, 100)});
  halvenor::util::Result<Policy> policy =
      Policy::from_manifest(manifest_with(policy_json(steps, "9999-12-31T00:59:59Z")));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->steps().back().first, latest_start);
  // The earliest accepted year, the counterpart of the refused year 0000. Its start is a large
  // negative number of Unix seconds, so times before 1970 must survive the arithmetic.
  EXPECT_TRUE(Policy::from_manifest(manifest_with(policy_json(json::array({step(0, 100)}), "0001-01-01T00:00:00Z"))));
}

// The bucket is a fixed function of version and installation id, and 3,759 pins it. A change to
// how it is computed would move installations in or out of a rollout already under way.
TEST(Bucket, MatchesTheWorkedExample) {
  const std::string zeros(32, '0');
  EXPECT_EQ(bucket("2026.11.12+6ec31af", zeros), 3759u);
  // 37 and 38 lie on either side of the bucket when a percent counts as 100 buckets: 3,759 is not
  // below 3,700 but is below 3,800. The second step only makes the policy valid, as the last one
  // must reach 100.
  for (auto [percent, eligible] : {std::pair{37, false}, std::pair{38, true}}) {
    halvenor::util::Result<Policy> policy = Policy::from_manifest(
        manifest_with(policy_json(json::array({step(0, percent), step(24, 100)}))));
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->eligible("2026.11.12+6ec31af", zeros, start), eligible) << percent;
  }
  // Each release draws the buckets anew.
  EXPECT_NE(bucket("2026.11.13+1234567", zeros), 3759u);
}

// The step in force is the latest one whose start is not after the given time. Steps of 0, 38 and
// 100 percent one hour apart let the same installation pass from refused to eligible at second
// 3600, where 3,759 first falls below the share of 3,800.
TEST(PolicyEligible, FollowsTheStepThatHasBegun) {
  const std::string id(32, '0');  // bucket 3,759 for this version
  const std::string version = "2026.11.12+6ec31af";
  json steps = json::array({step(0, 0), step(1, 38), step(2, 100)});
  halvenor::util::Result<Policy> policy = Policy::from_manifest(manifest_with(policy_json(steps)));
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->eligible(version, id, start - 1));  // nothing has begun
  EXPECT_FALSE(policy->eligible(version, id, start));      // 0 percent
  EXPECT_FALSE(policy->eligible(version, id, start + 3599));
  EXPECT_TRUE(policy->eligible(version, id, start + 3600));  // a step begins at its own second
  EXPECT_TRUE(policy->eligible(version, id, start + 7200));
  // The largest possible time must still land in the last step, so the comparison may not add
  // anything to it that would overflow.
  EXPECT_TRUE(policy->eligible(version, id, std::numeric_limits<std::int64_t>::max()));

  // The time is one at which the same steps, not paused, have just been found eligible at 100
  // percent, so only the flag can explain the refusal.
  halvenor::util::Result<Policy> paused = Policy::from_manifest(manifest_with(policy_json(steps, "2026-11-12T00:00:00Z", true)));
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->eligible(version, id, start + 7200));

  // A full share does not waive the start time: one second early is still refused, although every
  // bucket is within 100 percent.
  halvenor::util::Result<Policy> full = Policy::from_manifest(manifest_with(policy_json(json::array({step(0, 100)}))));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->eligible(version, id, start - 1));
  EXPECT_TRUE(full->eligible(version, id, start));
}

}  // namespace
