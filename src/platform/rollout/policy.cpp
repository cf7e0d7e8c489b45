/*
 * Turns the "rollout" member of a manifest into a checked schedule and tells whether an
 * installation may take a release yet. `read_raw_policy` checks keys and JSON types;
 * `from_rollout` then checks the meaning and converts hours into Unix seconds. The finished steps
 * rise in time, never fall in percent and end at 100, so `eligible` can simply take the latest
 * step that has begun. `bucket` gives a version and installation the same place every time, so
 * whoever one step admits, the later steps admit too, unless the policy is paused.
 */
#include "platform/rollout/policy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "platform/signed_release/date_time.hpp"

namespace halvenor::platform::updater::rollout {
namespace {

using nlohmann::json;

constexpr std::int64_t seconds_per_hour = 3'600;

// The rules a policy's author may break, as the release kit tells its publisher. Step numbers
// count from 1, as a person reads the list.
constexpr std::string_view policy_keys = R"("schema_version", "starts_at", "paused" and "steps")";
constexpr std::string_view step_keys = R"("after_hours" and "percent")";

// Never throws: a text that is not UTF-8 is shown with replacement characters.
std::string json_text(std::string_view text) {
  // Dumping the text as JSON also quotes it and escapes control characters, so it cannot break up
  // the message around it.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string step_name(std::size_t index) { return "step " + std::to_string(index + 1); }

// An object with exactly these keys, each present once (the generic reader already kept the
// last of a repeated key); otherwise what is wrong with it, for `what`.
std::optional<std::string> exact_keys(const json& value, std::initializer_list<std::string_view> keys,
                                      const std::string& what, std::string_view listed) {
  if (!value.is_object()) return what + " must be an object with the keys " + std::string(listed);
  // Missing keys are looked for before unknown ones, so "pause" written for "paused" is reported
  // as a lacking "paused".
  for (std::string_view key : keys) {
    if (!value.contains(key)) return what + " lacks " + json_text(key);
  }
  for (const auto& [key, _] : value.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return what + " has the key " + json_text(key) + ", which is not one of " + std::string(listed);
    }
  }
  return std::nullopt;
}

// A JSON integer that is not negative (a value built in code may be held as signed).
std::optional<std::uint64_t> unsigned_value(const json& value) {
  // A number held as floating point matches neither branch, so 1.0 is refused just as 1.5 is.
  if (value.type() == json::value_t::number_unsigned) return value.get_ref<const json::number_unsigned_t&>();
  if (value.type() == json::value_t::number_integer && value.get_ref<const json::number_integer_t&>() >= 0) {
    return static_cast<std::uint64_t>(value.get_ref<const json::number_integer_t&>());
  }
  return std::nullopt;
}

// "YYYY-MM-DDThh:mm:ss" then "Z" or "+00:00": the only form of a start time.
bool utc_form(std::string_view text) {
  // The length selects the ending, 20 characters for "Z" and 25 for "+00:00"; the first 19 are
  // laid out alike in both.
  if (text.size() == 25) {
    if (text.substr(19) != "+00:00") return false;
  } else if (text.size() == 20) {
    if (text[19] != 'Z') return false;
  } else {
    return false;
  }
  // Only the shape is checked: "2024-99-99T99:99:99Z" passes, and whether such a date exists is a
  // question for `parse_date_time`.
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

util::Result<RawPolicy> read_raw_policy(const json& value) {
  if (auto wrong = exact_keys(value, {"schema_version", "starts_at", "paused", "steps"}, "the rollout policy",
                              policy_keys)) {
    return util::fail(*wrong);
  }
  RawPolicy raw;
  std::optional<std::uint64_t> schema = unsigned_value(value.at("schema_version"));
  if (!schema) return util::fail(R"("schema_version" must be the whole number 1)");
  raw.schema_version = *schema;
  const json& starts_at = value.at("starts_at");
  if (!starts_at.is_string()) return util::fail(R"("starts_at" must be a text, the UTC time the rollout starts)");
  raw.starts_at = starts_at.get<std::string>();
  const json& paused = value.at("paused");
  if (!paused.is_boolean()) return util::fail(R"("paused" must be true or false)");
  raw.paused = paused.get<bool>();
  const json& steps = value.at("steps");
  if (!steps.is_array()) return util::fail(R"("steps" must be an array of steps)");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    if (auto wrong = exact_keys(step, {"after_hours", "percent"}, step_name(i), step_keys)) return util::fail(*wrong);
    std::optional<std::uint64_t> after_hours = unsigned_value(step.at("after_hours"));
    if (!after_hours) return util::fail(step_name(i) + R"(: "after_hours" must be a whole number of hours, 0 or more)");
    std::optional<std::uint64_t> percent = unsigned_value(step.at("percent"));
    // This bound protects the cast below, which would turn 256 into 0. Values from 101 to 255 pass
    // here and are refused by `from_rollout`.
    if (!percent || *percent > std::numeric_limits<std::uint8_t>::max()) {
      return util::fail(step_name(i) + R"(: "percent" must be a whole number from 0 to 100)");
    }
    raw.steps.push_back(Step{*after_hours, static_cast<std::uint8_t>(*percent)});
  }
  return raw;
}

util::Result<Policy> Policy::from_manifest(const json& manifest) {
  const json* member = nullptr;
  if (manifest.is_object()) {
    auto it = manifest.find("rollout");
    if (it != manifest.end()) member = &*it;
  }
  // The detailed reason is dropped in favour of one fixed sentence; a caller that wants the exact
  // rule broken uses `from_rollout` directly.
  const util::Failure invalid = util::fail(std::string(invalid_policy_message));
  if (member == nullptr) return invalid;
  util::Result<Policy> policy = from_rollout(*member);
  if (!policy) return invalid;
  return policy;
}

util::Result<Policy> Policy::from_rollout(const json& rollout) {
  util::Result<RawPolicy> raw = read_raw_policy(rollout);
  if (!raw) return raw.failure();
  if (raw->schema_version != schema_version) {
    return util::fail(R"("schema_version" must be 1, the only one consoles read (it is )" +
                      std::to_string(raw->schema_version) + ")");
  }
  if (raw->steps.empty()) return util::fail(R"("steps" must hold at least one step)");
  const std::string starts_at = R"("starts_at" )" + json_text(raw->starts_at);
  if (!utc_form(raw->starts_at)) {
    return util::fail(starts_at + " must be a UTC time written YYYY-MM-DDThh:mm:ssZ or YYYY-MM-DDThh:mm:ss+00:00");
  }
  std::optional<native::release::Instant> start = native::release::parse_date_time(raw->starts_at);
  if (!start) return util::fail(starts_at + " is not a real date and time");
  // The layout check has fixed the positions: characters 0 to 3 are the year, 17 and 18 the
  // seconds. Year 0000 and a leap second written as 60 are thus refused even if the parser takes
  // them.
  if (raw->starts_at.starts_with("0000") || raw->starts_at.substr(17, 2) == "60") {
    return util::fail(starts_at + " must have a year from 0001 and seconds below 60");
  }

  Policy policy;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < raw->steps.size(); ++i) {
    const Step& step = raw->steps[i];
    if (step.percent > 100) return util::fail(step_name(i) + R"(: "percent" must be a whole number from 0 to 100)");
    if (i == 0) {
      if (step.after_hours != 0) {
        return util::fail(R"(step 1 must have "after_hours" 0: the rollout begins with it (it has )" +
                          std::to_string(step.after_hours) + ")");
      }
    } else {
      const Step& previous = raw->steps[i - 1];
      // Equal hours are refused as well, so no two steps begin at the same moment.
      if (step.after_hours <= previous.after_hours) {
        return util::fail(step_name(i) + " must begin later than " + step_name(i - 1) + R"( ("after_hours" )" +
                          std::to_string(step.after_hours) + " after " + std::to_string(previous.after_hours) + ")");
      }
      // An equal percent is allowed; a lower one would shut out installations that an earlier step
      // had admitted.
      if (step.percent < previous.percent) {
        return util::fail(step_name(i) + " must not lower the percent of " + step_name(i - 1) + " (" +
                          std::to_string(step.percent) + " after " + std::to_string(previous.percent) + ")");
      }
    }
    const util::Failure too_late = util::fail(step_name(i) + " would begin after 9999-12-31T23:59:59Z");
    // Guards the multiplication below: this quotient is the largest number of hours whose seconds
    // still fit a signed 64-bit value.
    if (step.after_hours > static_cast<std::uint64_t>(max / seconds_per_hour)) return too_late;
    const std::int64_t offset = static_cast<std::int64_t>(step.after_hours) * seconds_per_hour;
    // Guards the addition. The offset is never negative, so only a start after 1970 can push the
    // sum past the maximum.
    if (start->unix_seconds > 0 && offset > max - start->unix_seconds) return too_late;
    const std::int64_t begins = start->unix_seconds + offset;
    if (begins > latest_start) return too_late;
    // Steps are kept as absolute times: a start at 1,000,000 with steps after 0 and 24 hours is
    // stored as 1,000,000 and 1,086,400.
    policy.steps_.emplace_back(begins, step.percent);
  }
  // `back` needs a step to exist, which the refusal of an empty list above ensures.
  if (policy.steps_.back().second != 100) {
    return util::fail("the last step must reach 100 percent, so that every console takes the release in the end (it has " +
                      std::to_string(policy.steps_.back().second) + ")");
  }
  policy.paused_ = raw->paused;
  return policy;
}

// Hashes "version:id" with SHA-256 and reduces the first eight bytes modulo `buckets`. Nothing is
// stored, since the same pair gives the same bucket on every call. The version is part of the
// text, so an installation's place is drawn anew for each release.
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
  // The bytes are joined with the first as the highest, whatever the machine's byte order: 0x01
  // then 0x02 gives 0x0102. Another order would move installations to other buckets.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value % buckets;
}

bool Policy::eligible(std::string_view version, std::string_view installation_id, std::int64_t now) const {
  std::uint64_t threshold = 0;
  // A paused policy leaves the threshold at 0, and no bucket lies below that, so nobody is
  // eligible even after the step of 100 percent has begun.
  if (!paused_) {
    // The search runs from the last step backwards, so the first match is the latest step already
    // begun. Before the start time none matches and the threshold stays 0.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (it->first <= now) {
        // Each percent is worth 100 buckets: 25 percent gives a threshold of 2,500 and admits
        // buckets 0 to 2,499.
        threshold = static_cast<std::uint64_t>(it->second) * 100;
        break;
      }
    }
  }
  return bucket(version, installation_id) < threshold;
}

}  // namespace halvenor::platform::updater::rollout
