#pragma once
// The release-signing key as every check receives it (the key argument): the standard Base64
// of the minisign public key text, bounded before it is decoded, UTF-8, one key. A published
// build's configuration runs this same reader on its key, so no build can be made with a key
// that its own checks would refuse.
#include <optional>
#include <string_view>

#include "platform/signed_release/minisign.hpp"

namespace halvenor::platform::updater::native::release {

// The key, or nothing when the argument is not one.
std::optional<minisign::PublicKey> read_key_argument(std::string_view key);

}  // namespace halvenor::platform::updater::native::release
