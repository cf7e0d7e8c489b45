// minisign public key texts, as the release-signing key is read. An accepted text holds one
// key, and the key written back in the two-line form reads as the same key; reading a text
// twice gives the same answer.
#include "fuzz_support.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/minisign.hpp"

using namespace halvenor::platform::updater::native::release;
using halvenor::fuzz::require;

namespace {

bool same(const minisign::PublicKey& a, const minisign::PublicKey& b) { return a.key_id == b.key_id && a.key == b.key; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = halvenor::fuzz::text_of(data, size);
  const std::optional<minisign::PublicKey> key = minisign::parse_public_key(input);
  const std::optional<minisign::PublicKey> twice = minisign::parse_public_key(input);
  require(key.has_value() == twice.has_value());
  if (!key) return 0;
  require(same(*key, *twice));

  std::string blob = "Ed";
  blob.append(reinterpret_cast<const char*>(key->key_id.data()), key->key_id.size());
  blob.append(reinterpret_cast<const char*>(key->key.data()), key->key.size());
  const std::string written = std::string(minisign::untrusted_comment_prefix) + "minisign public key\n" +
                              encode_base64(blob) + "\n";
  const std::optional<minisign::PublicKey> again = minisign::parse_public_key(written);
  require(again && same(*again, *key));
  // The key line is the canonical text of the key: nothing else in it can differ.
  require(input.find(encode_base64(blob)) != std::string_view::npos);
  return 0;
}
