#pragma once
// Ordering of build versions of the console and the sensor. Pure: no files, clock or state.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvenor::sensor {

// Six fields compared in declaration order; the first difference decides.
struct VersionKey {
  std::vector<std::uint64_t> release;  // dotted numbers, trailing zeros dropped while more than one remains
  std::int64_t pre_rank = 3;           // -1 bare development, 0 alpha, 1 beta, 2 candidate, 3 none
  std::uint64_t pre_number = 0;
  std::int64_t post_number = -1;       // -1 without a post-release part
  bool final = true;                   // false with a development part
  std::uint64_t dev_number = 0;

  friend auto operator<=>(const VersionKey&, const VersionKey&) = default;
  friend bool operator==(const VersionKey&, const VersionKey&) = default;
};

// A decimal number at the start of a text: the longest run of ASCII digits. The value is 0
// when the run is empty or does not fit 64 bits unsigned; the digits count either way.
struct VersionNumber {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  bool overflowed = false;
};
VersionNumber version_number(std::string_view text);

// The key of a version text such as "1.0rc2", "1.0.post1.dev3" or "2026.11.12+6ec31af";
// absent when the text is outside the grammar.
std::optional<VersionKey> version_key(std::string_view text);

// The key of a build: for a version with a commit suffix it comes from the build identity
// (published flag and timestamp), otherwise from the version text alone.
std::optional<VersionKey> build_order(std::string_view version, const nlohmann::json& identity);

// True when the left build is strictly later than the right one; false when either is refused.
bool newer_build(std::string_view left_version, std::string_view right_version,
                 const nlohmann::json& left_identity, const nlohmann::json& right_identity);

}  // namespace halvenor::sensor
