// The release an update check acts on, from the manifest the release server gives. The input's
// first line is "<now> <installation id> <installed>" (Unix seconds, the id, 0 for an older
// installed release or 1 for the seeds' own); the rest is the manifest. The kinds of check
// agree: they fail together with the same sentence, an automatic check takes a release only
// where a page-started check sees it and the rollout admits this installation, an install for
// the version shown gets that release and one for another version is told it changed. A
// release taken is the manifest's verified entry and newer than the installed one.
#include <charconv>

#include "../tests/platform/support/release_fixture.hpp"
#include "fuzz_support.hpp"
#include "platform/rollout/policy.hpp"
#include "platform/rollout/selection.hpp"
#include "sensor/version_order.hpp"
#include "util/json_text.hpp"

namespace native = halvenor::platform::updater::native;
namespace release = native::release;
namespace rollout = halvenor::platform::updater::rollout;
using halvenor::fuzz::require;
using Selection = halvenor::util::Result<std::optional<release::Release>>;

namespace {

// The installed records a check compares with: one older than every seed, and the seeds' own
// current release.
const std::vector<release::Release>& installed_releases() {
  static const std::vector<release::Release> records = [] {
    const halvenor::test::ReleaseFixture current;
    const halvenor::test::ReleaseFixture older =
        current.with_version("2026.10.01+1f2e3d4", "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c", -3'600'000);
    std::vector<release::Release> out;
    for (const auto* fixture : {&older, &current}) {
      auto record = release::from_manifest(fixture->manifest(), halvenor::fuzz::seed_key());
      require(record.ok());
      out.push_back(*record);
    }
    return out;
  }();
  return records;
}

bool same(const Selection& a, const Selection& b) {
  if (a.ok() != b.ok()) return false;
  if (!a) return a.error() == b.error();
  return a->has_value() == b->has_value() && (!a->has_value() || **a == **b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = halvenor::fuzz::split(halvenor::fuzz::text_of(data, size), '\n', 2);
  const auto head = halvenor::fuzz::split(lines[0], ' ', 3);
  std::int64_t now = 0;
  std::from_chars(head[0].data(), head[0].data() + head[0].size(), now);
  const std::string installation_id(head[1]);
  const release::Release& installed = installed_releases()[head[2] == "1" ? 1 : 0];
  const std::optional<nlohmann::json> manifest = halvenor::util::parse_json_text(lines[1]);
  if (!manifest) return 0;
  const std::string& key = halvenor::fuzz::seed_key();

  auto select = [&](native::CheckTarget target) {
    return native::selected_release(*manifest, installed, installation_id, now, key, target);
  };
  const Selection automatic = select({native::CheckTarget::Automatic{}});
  const Selection check_only = select({native::CheckTarget::CheckOnly{}});

  require(automatic.ok() == check_only.ok());
  if (!check_only) {
    require(automatic.error() == check_only.error());
    require(check_only.error() == rollout::invalid_policy_message ||
            check_only.error() == release::invalid_metadata_message);
    require(same(select({native::CheckTarget::Install{"2026.11.12+6ec31af"}}), check_only));
    return 0;
  }
  const halvenor::util::Result<rollout::Policy> policy = rollout::Policy::from_manifest(*manifest);
  require(policy.ok());

  if (!check_only->has_value()) {
    require(!automatic->has_value());
    require(same(select({native::CheckTarget::Install{installed.version}}), check_only));
    return 0;
  }
  const release::Release& offered = **check_only;
  const halvenor::util::Result<release::Release> entry = release::from_manifest(*manifest, key);
  require(entry && *entry == offered);
  require(halvenor::sensor::newer_build(offered.version, installed.version, offered.build, installed.build));

  // The rollout decides automatic checks alone, and never before its first step.
  require(automatic->has_value() == policy->eligible(offered.version, installation_id, now));
  if (automatic->has_value()) {
    require(**automatic == offered && !policy->paused() && policy->steps().front().first <= now);
  }

  require(same(select({native::CheckTarget::Install{offered.version}}), check_only));
  const Selection changed = select({native::CheckTarget::Install{offered.version + "0"}});
  require(!changed && changed.error() == native::release_changed_message);
  return 0;
}
