// The release an update check acts on, per target.
#include <gtest/gtest.h>

#include "platform/rollout/policy.hpp"
#include "platform/rollout/selection.hpp"
#include "release_fixture.hpp"

namespace {

using namespace halvenor::platform::updater;
using native::CheckTarget;
using native::release::Release;
using halvenor::test::ReleaseFixture;
using nlohmann::json;

using Selection = halvenor::util::Result<std::optional<Release>>;

// The fixture holds an older installed release and a newer offered one, both read with the same
// key. Tests change a copy of the offered manifest and pass it to select, which fills in the
// installed release, the id and the key.
class SelectedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed build is an older published release.
    ReleaseFixture older = offered_.with_version("2026.11.01+1111111", "1111111" + std::string(33, 'e'), -11 * 86400);
    halvenor::util::Result<Release> installed = native::release::from_manifest(older.manifest(), key());
    // A failed assertion here ends SetUp and keeps the test body from running, so no test compares
    // against an empty installed_.
    ASSERT_TRUE(installed) << installed.error();
    installed_ = *installed;
  }
  std::string key() const { return offered_.signer.key_argument(); }
  Selection select(const json& manifest, const CheckTarget& target, std::int64_t at = now) const {
    return native::selected_release(manifest, installed_, id, at, key(), target);
  }
  // The rollout sits beside the platforms, not inside the signed entry, so it can be replaced here
  // without signing the metadata again.
  json with_rollout(json rollout) const {
    json m = offered_.manifest();
    m["rollout"] = std::move(rollout);
    return m;
  }

  // 58,400 seconds, or 16 hours 13 minutes 20 seconds, after the start used by staged, so its
  // first step is in force unless a test passes another time.
  static constexpr std::int64_t now = 1794500000;
  const std::string id = std::string(32, '0');  // bucket 3,759 for the offered version
  ReleaseFixture offered_;
  Release installed_;
};

// The second step starts 10,000 hours, or 36,000,000 seconds, after the first, beyond every time
// used here. It satisfies the rule that the last step reaches 100 while the given percent alone
// decides the outcome.
json staged(int percent, bool paused = false) {
  return {{"schema_version", 1},
          {"starts_at", "2026-11-12T00:00:00Z"},
          {"paused", paused},
          {"steps", json::array({{{"after_hours", 0}, {"percent", percent}}, {{"after_hours", 10000}, {"percent", 100}}})}};
}

TEST_F(SelectedRelease, EachTargetSeesTheNewerRelease) {
  const json manifest = offered_.manifest();
  for (const CheckTarget& target : {CheckTarget{CheckTarget::Automatic{}}, CheckTarget{CheckTarget::CheckOnly{}},
                                    CheckTarget{CheckTarget::Install{offered_.version}}}) {
    Selection selection = select(manifest, target);
    ASSERT_TRUE(selection) << selection.error();
    ASSERT_TRUE(selection->has_value());
    EXPECT_EQ((*selection)->version, offered_.version);
  }
}

// A rollout that holds an automatic check back gives a successful result without a release, not an
// error. The same manifest at the same time must still show the release to a check-only request,
// even when paused or not yet started.
TEST_F(SelectedRelease, OnlyAutomaticChecksObeyTheRollout) {
  struct Case {
    const char* name;
    json rollout;
    std::int64_t at;
    bool automatic_finds;
  };
  // The id has bucket 3,759, so 38 percent (3,800) lets it in and 37 percent (3,700) does not. The
  // last two rows differ by one second and show that the start itself already counts.
  const Case cases[] = {
      {"bucket under the share", staged(38), now, true},
      {"bucket over the share", staged(37), now, false},
      {"paused", staged(100, true), now, false},
      {"not started yet", staged(100), 1794441600 - 1, false},
      {"started this second", staged(100), 1794441600, true},
  };
  for (const Case& c : cases) {
    const json manifest = with_rollout(c.rollout);
    Selection automatic = select(manifest, CheckTarget{CheckTarget::Automatic{}}, c.at);
    ASSERT_TRUE(automatic) << c.name;
    EXPECT_EQ(automatic->has_value(), c.automatic_finds) << c.name;
    Selection page = select(manifest, CheckTarget{CheckTarget::CheckOnly{}}, c.at);
    ASSERT_TRUE(page) << c.name;
    EXPECT_TRUE(page->has_value()) << c.name;
  }
}

// Targets that don't follow the rollout still need it to be valid.
TEST_F(SelectedRelease, BrokenPolicyStopsEveryTarget) {
  json rollout = staged(100);
  rollout["steps"][0]["extra"] = true;
  json manifest = with_rollout(rollout);
  // Without platforms the answer would otherwise be a successful "no release", so this copy proves
  // that the policy is read before the entry is looked up.
  json without_entry = manifest;
  without_entry.erase("platforms");
  for (const json& m : {manifest, without_entry}) {
    for (const CheckTarget& target : {CheckTarget{CheckTarget::Automatic{}}, CheckTarget{CheckTarget::CheckOnly{}},
                                      CheckTarget{CheckTarget::Install{offered_.version}}}) {
      Selection selection = select(m, target);
      ASSERT_FALSE(selection);
      EXPECT_EQ(selection.error(), rollout::invalid_policy_message);
    }
  }
}

TEST_F(SelectedRelease, MissingEntryIsNoReleaseButANullEntryIsChecked) {
  json manifest = offered_.manifest();
  manifest["platforms"].erase("linux-x86_64");
  // Platforms that are empty, null or not even an object all count as having no entry for this
  // target.
  for (json platforms : {json::object(), json(nullptr), json("x")}) {
    json m = manifest;
    m["platforms"] = platforms;
    Selection selection = select(m, CheckTarget{CheckTarget::CheckOnly{}});
    ASSERT_TRUE(selection) << platforms.dump();
    EXPECT_FALSE(selection->has_value());
  }
  json null_entry = offered_.manifest();
  // Here the key exists, so the entry is validated like any other and null fails as invalid
  // metadata.
  null_entry["platforms"]["linux-x86_64"] = nullptr;
  Selection selection = select(null_entry, CheckTarget{CheckTarget::CheckOnly{}});
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error(), native::release::invalid_metadata_message);
}

// The Install target names a version that neither manifest offers, yet no error is expected:
// whether the release is newer is settled before the versions are compared. In the other order
// this target would get release_changed_message.
TEST_F(SelectedRelease, NothingNewerIsNoRelease) {
  // The installed release offered again, and an older one.
  ReleaseFixture older = offered_.with_version("2026.10.01+2222222", "2222222" + std::string(33, 'd'), -40 * 86400);
  halvenor::util::Result<Release> installed = native::release::from_manifest(offered_.manifest(), key());
  ASSERT_TRUE(installed);
  for (const json& manifest : {offered_.manifest(), older.manifest()}) {
    for (const CheckTarget& target : {CheckTarget{CheckTarget::Automatic{}}, CheckTarget{CheckTarget::CheckOnly{}},
                                      CheckTarget{CheckTarget::Install{"2026.12.01+3333333"}}}) {
      Selection selection = native::selected_release(manifest, *installed, id, now, key(), target);
      ASSERT_TRUE(selection);
      EXPECT_FALSE(selection->has_value());
    }
  }
}

// The offered release is newer than the installed one, but not the one asked for. The answer must
// be an error, so that the caller neither installs a different version nor takes it for "nothing
// new".
TEST_F(SelectedRelease, InstallNeedsTheVersionThePageShowed) {
  Selection changed = select(offered_.manifest(), CheckTarget{CheckTarget::Install{"2026.11.10+abcdef0"}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), native::release_changed_message);
}

// The entry does carry a well-formed signature over the right metadata, but from another signer
// than the one whose key is passed in. Only the key can be the reason for the refusal.
TEST_F(SelectedRelease, UnsignedEntryIsRefused) {
  json manifest = offered_.manifest();
  manifest["platforms"]["linux-x86_64"]["metadata_signature"] =
      halvenor::test::TestSigner(9).sign(offered_.metadata().dump()).base64();
  Selection selection = select(manifest, CheckTarget{CheckTarget::Automatic{}});
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error(), native::release::invalid_metadata_message);
}

}  // namespace
