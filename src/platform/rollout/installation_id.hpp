#pragma once
// The syntax of an installation ID: 32 lowercase hexadecimal digits, no separator, no newline.
// Header-only so that the storage layer, which creates the ID, need not link the rollout logic
// that draws buckets from it.
#include <string_view>

namespace halvenor::platform::updater::rollout {

inline constexpr std::size_t installation_id_length = 32;

constexpr bool valid_installation_id(std::string_view id) {
  if (id.size() != installation_id_length) return false;
  for (char c : id) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower_hex = c >= 'a' && c <= 'f';
    if (!digit && !lower_hex) return false;
  }
  return true;
}

}  // namespace halvenor::platform::updater::rollout
