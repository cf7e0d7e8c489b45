// The release manifest as an update check reads it: the text, the verified record of this
// platform's entry and the rollout policy. A record that verifies is stored and read back as
// the same record, rebuilds from its own texts to itself, and re-serialises to the same
// bytes; reading the same manifest twice gives the same answer. A valid policy's steps are
// ordered and end at 100 %, and what it admits only grows with time: nothing while paused or
// before the first step, nothing at 0 %, everyone at 100 %.
#include <algorithm>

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
      if (i > 0) require(steps[i - 1].first < steps[i].first && steps[i - 1].second <= steps[i].second);
    }
    require(!steps.empty() && steps.back().second == 100);

    // Eligibility over time, at every step's edges: never while paused or before the first
    // step, never under a step of 0 %, always under one of 100 %, and once admitted an
    // installation stays admitted.
    std::vector<std::int64_t> times = {INT64_MIN, 0, INT64_MAX};
    for (const auto& [start, percent] : steps) times.insert(times.end(), {start - 1, start, start + 1});
    std::sort(times.begin(), times.end());
    const std::string version = release ? release->version : "2026.11.12+6ec31af";
    for (const std::string_view id : {std::string_view("00000000000000000000000000000000"),
                                      std::string_view("0f3b2c1daaaa4bbb8ccc123456789abc"),
                                      std::string_view(halvenor::fuzz::text_of(data, std::min<std::size_t>(size, 32)))}) {
      bool admitted = false;
      for (const std::int64_t now : times) {
        const bool eligible = policy->eligible(version, id, now);
        require(!(admitted && !eligible));
        admitted = eligible;
        if (policy->paused() || now < steps.front().first) {
          require(!eligible);
          continue;
        }
        const auto in_force = std::find_if(steps.rbegin(), steps.rend(), [&](const auto& step) { return step.first <= now; });
        if (in_force->second == 0) require(!eligible);
        if (in_force->second == 100) require(eligible);
      }
    }
  }
  return 0;
}
