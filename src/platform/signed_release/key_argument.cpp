/*
 * Turns the key argument into a parsed minisign key, stopping at the first test that fails:
 * encoded length, Base64, UTF-8, then the key text itself.
 */
#include "platform/signed_release/key_argument.hpp"

#include <string>

#include "platform/signed_release/base64.hpp"
#include "util/utf8.hpp"

namespace halvenor::platform::updater::native::release {

std::optional<minisign::PublicKey> read_key_argument(std::string_view key) {
  if (key.size() > encoded_text_limit) return std::nullopt;
  std::optional<std::string> text = decode_base64(key);
  if (!text || !util::valid_utf8(*text)) return std::nullopt;
  return minisign::parse_public_key(*text);
}

}  // namespace halvenor::platform::updater::native::release
