// The release manifest as an update check reads it: the text, the verified record of this
// platform's entry and the rollout policy. A record that verifies is stored and read back as
// the same record, rebuilds from its own texts to itself, and re-serialises to the same
// bytes; reading the same manifest twice gives the same answer.
#include "fuzz_support.hpp"
#include "platform/rollout/policy.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/json_text.hpp"

using namespace halvenor::platform::updater::native::release;
using halvenor::fuzz::require;
namespace rollout = halvenor::platform::updater::rollout;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<nlohmann::json> manifest = halvenor::util::parse_json_text(halvenor::fuzz::text_of(data, size));
  if (!manifest) return 0;
  const std::string& key = halvenor::fuzz::seed_key();

  const halvenor::util::Result<Release> release = from_manifest(*manifest, key);
  const halvenor::util::Result<Release> twice = from_manifest(*manifest, key);
  require(release.ok() == twice.ok());
  if (release) {
    require(*release == *twice);
    const std::optional<nlohmann::ordered_json> stored = to_json(*release);
    require(stored.has_value());
    const std::string bytes = stored->dump();
    const std::optional<Release> read_back = from_json(nlohmann::json::parse(bytes));
    require(read_back && *read_back == *release);
    const halvenor::util::Result<Release> rebuilt = read_back->revalidate(key);
    require(rebuilt && *rebuilt == *release);
    require(to_json(*rebuilt)->dump() == bytes);
  } else {
    require(release.error() == twice.error());
  }

  const halvenor::util::Result<rollout::Policy> policy = rollout::Policy::from_manifest(*manifest);
  if (policy) {
    const auto& steps = policy->steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      require(steps[i].second <= 100);
      if (i > 0) require(steps[i - 1].first <= steps[i].first);
    }
    const std::string version = release ? release->version : "2026.11.12+6ec31af";
    for (std::int64_t now : {INT64_MIN, std::int64_t{0}, std::int64_t{1'794'473'194}, INT64_MAX}) {
      (void)policy->eligible(version, "0f3b2c1d-aaaa-4bbb-8ccc-123456789abc", now);
    }
  }
  return 0;
}
