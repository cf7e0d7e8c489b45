/*
 * Decides which release, if any, an update check may act on. The manifest passes a chain of tests:
 * rollout policy, platform entry, the release itself, version order, then the rule for the kind of
 * target. A test that stops the chain gives either a failure or an empty result, which means there
 * is nothing to act on.
 */
#include "platform/rollout/selection.hpp"

#include "platform/rollout/policy.hpp"
#include "sensor/version_order.hpp"

namespace halvenor::platform::updater::native {
namespace {

using Selection = util::Result<std::optional<release::Release>>;

bool has_platform_entry(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return false;
  auto platforms = manifest.find("platforms");
  return platforms != manifest.end() && platforms->is_object() && platforms->contains(release::platform_key);
}

}  // namespace

Selection selected_release(const nlohmann::json& manifest, const release::Release& installed,
                           std::string_view installation_id, std::int64_t now, std::string_view key,
                           const CheckTarget& target, std::string_view base_url) {
  // Read before the platform test, so a broken policy is refused even when the manifest has no
  // entry for this platform.
  util::Result<rollout::Policy> policy = rollout::Policy::from_manifest(manifest);
  if (!policy) return policy.failure();
  if (!has_platform_entry(manifest)) return std::optional<release::Release>();
  util::Result<release::Release> offered = release::from_manifest(manifest, key, base_url);
  if (!offered) return offered.failure();
  if (!sensor::newer_build(offered->version, installed.version, offered->build, installed.build)) {
    return std::optional<release::Release>();
  }
  // CheckOnly matches neither branch and passes. An Install whose offered release is not newer has
  // already ended above with an empty result, not with release_changed_message.
  if (std::holds_alternative<CheckTarget::Automatic>(target.kind)) {
    if (!policy->eligible(offered->version, installation_id, now)) return std::optional<release::Release>();
  } else if (const auto* install = std::get_if<CheckTarget::Install>(&target.kind)) {
    if (offered->version != install->version) return util::fail(std::string(release_changed_message));
  }
  return std::optional<release::Release>(std::move(*offered));
}

}  // namespace halvenor::platform::updater::native
