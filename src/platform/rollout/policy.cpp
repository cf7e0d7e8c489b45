#include "platform/rollout/policy.hpp"

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <optional>

#include "platform/signed_release/date_time.hpp"

namespace halvenor::platform::updater::rollout {
namespace {

using nlohmann::json;

constexpr std::int64_t seconds_per_hour = 3'600;

// An object with exactly these keys, each present once (the generic reader already kept the
// last of a repeated key).
bool exact_keys(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!value.contains(key)) return false;
  }
  return true;
}

// A JSON integer that is not negative (a value built in code may be held as signed).
std::optional<std::uint64_t> unsigned_value(const json& value) {
  if (value.type() == json::value_t::number_unsigned) return value.get_ref<const json::number_unsigned_t&>();
  if (value.type() == json::value_t::number_integer && value.get_ref<const json::number_integer_t&>() >= 0) {
    return static_cast<std::uint64_t>(value.get_ref<const json::number_integer_t&>());
  }
  return std::nullopt;
}

// "YYYY-MM-DDThh:mm:ss" then "Z" or "+00:00": the only form of a start time.
bool utc_form(std::string_view text) {
  if (text.size() == 25) {
    if (text.substr(19) != "+00:00") return false;
  } else if (text.size() == 20) {
    if (text[19] != 'Z') return false;
  } else {
    return false;
  }
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = text[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != 'T') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace

std::optional<RawPolicy> read_raw_policy(const json& value) {
  if (!exact_keys(value, {"schema_version", "starts_at", "paused", "steps"})) return std::nullopt;
  RawPolicy raw;
  std::optional<std::uint64_t> schema = unsigned_value(value.at("schema_version"));
  if (!schema) return std::nullopt;
  raw.schema_version = *schema;
  const json& starts_at = value.at("starts_at");
  if (!starts_at.is_string()) return std::nullopt;
  raw.starts_at = starts_at.get<std::string>();
  const json& paused = value.at("paused");
  if (!paused.is_boolean()) return std::nullopt;
  raw.paused = paused.get<bool>();
  const json& steps = value.at("steps");
  if (!steps.is_array()) return std::nullopt;
  for (const json& step : steps) {
    if (!exact_keys(step, {"after_hours", "percent"})) return std::nullopt;
    std::optional<std::uint64_t> after_hours = unsigned_value(step.at("after_hours"));
    std::optional<std::uint64_t> percent = unsigned_value(step.at("percent"));
    if (!after_hours || !percent || *percent > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
    raw.steps.push_back(Step{*after_hours, static_cast<std::uint8_t>(*percent)});
  }
  return raw;
}

util::Result<Policy> Policy::from_manifest(const json& manifest) {
  const util::Failure invalid = util::fail(std::string(invalid_policy_message));
  const json* member = nullptr;
  if (manifest.is_object()) {
    auto it = manifest.find("rollout");
    if (it != manifest.end()) member = &*it;
  }
  if (member == nullptr) return invalid;
  std::optional<RawPolicy> raw = read_raw_policy(*member);
  if (!raw) return invalid;
  if (raw->schema_version != schema_version) return invalid;
  if (raw->steps.empty()) return invalid;
  if (!utc_form(raw->starts_at)) return invalid;
  std::optional<native::release::Instant> start = native::release::parse_date_time(raw->starts_at);
  if (!start) return invalid;
  if (raw->starts_at.starts_with("0000") || raw->starts_at.substr(17, 2) == "60") return invalid;

  Policy policy;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < raw->steps.size(); ++i) {
    const Step& step = raw->steps[i];
    if (step.percent > 100) return invalid;
    if (i == 0) {
      if (step.after_hours != 0) return invalid;
    } else {
      const Step& previous = raw->steps[i - 1];
      if (step.after_hours <= previous.after_hours || step.percent < previous.percent) return invalid;
    }
    if (step.after_hours > static_cast<std::uint64_t>(max / seconds_per_hour)) return invalid;
    const std::int64_t offset = static_cast<std::int64_t>(step.after_hours) * seconds_per_hour;
    if (start->unix_seconds > 0 && offset > max - start->unix_seconds) return invalid;
    const std::int64_t begins = start->unix_seconds + offset;
    if (begins > latest_start) return invalid;
    policy.steps_.emplace_back(begins, step.percent);
  }
  if (policy.steps_.back().second != 100) return invalid;
  policy.paused_ = raw->paused;
  return policy;
}

std::uint64_t bucket(std::string_view version, std::string_view installation_id) {
  std::string text(version);
  text += ':';
  text += installation_id;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 8) {
    // Without a digest no bucket can be drawn: place the installation last, so that only a
    // step of 100 percent admits it.
    return buckets - 1;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value % buckets;
}

bool Policy::eligible(std::string_view version, std::string_view installation_id, std::int64_t now) const {
  std::uint64_t threshold = 0;
  if (!paused_) {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (it->first <= now) {
        threshold = static_cast<std::uint64_t>(it->second) * 100;
        break;
      }
    }
  }
  return bucket(version, installation_id) < threshold;
}

}  // namespace halvenor::platform::updater::rollout
