#pragma once
// The staged-rollout policy of a release: when it starts and which share of installations may
// take it automatically as time passes. Pure: nothing is stored, locked or fetched.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace halvenor::platform::updater::rollout {

inline constexpr std::string_view invalid_policy_message =
    "The release rollout policy is invalid or unsupported. The current app was kept.";

inline constexpr std::uint64_t schema_version = 1;
inline constexpr std::int64_t latest_start = 253'402'300'799;  // 9999-12-31T23:59:59Z
inline constexpr std::uint64_t buckets = 10'000;

// One step as the manifest writes it.
struct Step {
  std::uint64_t after_hours = 0;
  std::uint8_t percent = 0;
};

// The "rollout" object as the manifest writes it, before its rules are checked.
struct RawPolicy {
  std::uint64_t schema_version = 0;
  std::string starts_at;
  bool paused = false;
  std::vector<Step> steps;
};

// The member read with exactly the declared keys and types; when it is not such an object, the
// rule it breaks.
util::Result<RawPolicy> read_raw_policy(const nlohmann::json& value);

// The installation's bucket for a release: the first 8 bytes of SHA-256 of
// version + ":" + installation id, big-endian, modulo 10,000.
std::uint64_t bucket(std::string_view version, std::string_view installation_id);

class Policy {
 public:
  // The manifest's "rollout" member, validated. Whatever rule it breaks, a console says only
  // invalid_policy_message.
  static util::Result<Policy> from_manifest(const nlohmann::json& manifest);

  // The "rollout" object alone, validated; a refusal names the rule it breaks, in words for
  // whoever wrote the policy (the release kit passes it to its publisher).
  static util::Result<Policy> from_rollout(const nlohmann::json& rollout);

  // Whether this installation may take the release automatically at `now` (Unix seconds).
  bool eligible(std::string_view version, std::string_view installation_id, std::int64_t now) const;

  // Each step as (start time in Unix seconds, percent), in manifest order.
  const std::vector<std::pair<std::int64_t, std::uint8_t>>& steps() const { return steps_; }
  bool paused() const { return paused_; }

 private:
  std::vector<std::pair<std::int64_t, std::uint8_t>> steps_;
  bool paused_ = false;
};

}  // namespace halvenor::platform::updater::rollout
