/*
 * Parses minisign key and signature texts into fixed-size fields and checks signatures with
 * libsodium. Both parsers split the text into lines, decode the Base64 ones and compare the
 * decoded sizes before copying bytes out. A message is checked whole by `verify`, or in pieces
 * through `start`, `update` and one final `finish`. Both ways require equal key ids and end in
 * `verify_global`, so an altered trusted comment fails either of them.
 */
#include "platform/signed_release/minisign.hpp"

#include <algorithm>
#include <vector>

#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/sodium_init.hpp"

namespace halvenor::platform::updater::native::release::minisign {
namespace {

constexpr std::string_view legacy_tag = "Ed";
constexpr std::string_view prehashed_tag = "ED";
// Tag, key id and payload: 2 + 8 + 32 = 42 bytes for a key, 2 + 8 + 64 = 74 for a signature. The
// parsers demand these exact sizes, which keeps their fixed offsets 2 and 10 in range.
constexpr std::size_t key_blob_size = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_blob_size = 2 + 8 + crypto_sign_BYTES;
constexpr std::size_t hash_size = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// Splits a text into lines ended by "\n" (an "\r" before it is dropped). The text may end
// with or without a final newline, but not with an empty line after it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" and "a\nb\n" both give two lines,
  // while "a\nb\n\n" gives three and so fails the exact line counts of the parsers.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads N bytes without looking at the size of `bytes`, so the caller has to check the length
// first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()), N, out.begin());
}

// The signed bytes are the 64 signature bytes followed directly by the comment text, so a trusted
// comment cannot be moved to another signature.
bool verify_global(const PublicKey& key, const Signature& signature) {
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_part += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                     key.key.data()) == 0;
}

}  // namespace


std::optional<PublicKey> parse_public_key(std::string_view text) {
  // The comment line is free text of any length; only the key line is read.
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 2) return std::nullopt;
  std::optional<std::string> blob = decode_base64(lines[1]);
  if (!blob || blob->size() != key_blob_size) return std::nullopt;
  // The key blob carries "Ed" whichever algorithm its signatures use; "ED" is refused here.
  if (std::string_view(*blob).substr(0, 2) != legacy_tag) return std::nullopt;
  PublicKey key;
  copy_into(key.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(key.key, std::string_view(*blob).substr(10));
  return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 4) return std::nullopt;
  if (!lines[0].starts_with(untrusted_comment_prefix)) return std::nullopt;
  std::optional<std::string> blob = decode_base64(lines[1]);
  if (!blob || blob->size() != signature_blob_size) return std::nullopt;
  if (!lines[2].starts_with(trusted_comment_prefix)) return std::nullopt;
  std::optional<std::string> global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;

  Signature signature;
  std::string_view tag = std::string_view(*blob).substr(0, 2);
  if (tag == legacy_tag) {
    signature.algorithm = Algorithm::Legacy;
  } else if (tag == prehashed_tag) {
    signature.algorithm = Algorithm::Prehashed;
  } else {
    return std::nullopt;
  }
  copy_into(signature.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(signature.signature, std::string_view(*blob).substr(10));
  // Stored without its prefix, because the global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(trusted_comment_prefix.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

bool verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (!sodium_ready()) return false;
  if (signature.key_id != key.key_id) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (signature.algorithm == Algorithm::Legacy) {
    if (crypto_sign_verify_detached(signature.signature.data(), bytes, message.size(), key.key.data()) != 0) {
      return false;
    }
  } else {
    // The same 64-byte hash that `StreamVerifier` builds up, so both ways agree on a prehashed
    // signature.
    std::array<unsigned char, hash_size> hash{};
    if (crypto_generichash(hash.data(), hash.size(), bytes, message.size(), nullptr, 0) != 0) return false;
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
      return false;
    }
  }
  return verify_global(key, signature);
}

// Private, so that `start` has initialised libsodium before the hash state is set up. The hash
// length given here must equal the one `finish` asks for.
StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
  crypto_generichash_init(&hash_, nullptr, 0, hash_size);
}

std::optional<StreamVerifier> StreamVerifier::start(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return std::nullopt;
  if (signature.key_id != key.key_id) return std::nullopt;
  // A legacy signature covers the message itself, which would have to be in memory whole, so it
  // cannot be checked from a running hash.
  if (signature.algorithm != Algorithm::Prehashed) return std::nullopt;
  return StreamVerifier(key, signature);
}

// Where the message is cut makes no difference, but the pieces must come in file order.
void StreamVerifier::update(const unsigned char* bytes, std::size_t length) {
  crypto_generichash_update(&hash_, bytes, length);
}

bool StreamVerifier::finish() {
  std::array<unsigned char, hash_size> hash{};
  if (crypto_generichash_final(&hash_, hash.data(), hash.size()) != 0) return false;
  if (crypto_sign_verify_detached(signature_.signature.data(), hash.data(), hash.size(), key_.key.data()) != 0) {
    return false;
  }
  return verify_global(key_, signature_);
}

}  // namespace halvenor::platform::updater::native::release::minisign
