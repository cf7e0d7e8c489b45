#pragma once
// minisign public keys and signatures: the text forms, the one-shot check of a message and
// a streaming check of a prehashed signature. All cryptography is libsodium's.
//
// A public key text is two lines: an untrusted comment and the Base64 of "Ed", an 8-byte key
// id and a 32-byte Ed25519 key. A signature text is four lines: an untrusted comment, the
// Base64 of the algorithm ("Ed" signs the message itself, "ED" signs its BLAKE2b-512 hash),
// the key id and the 64-byte signature, then "trusted comment: " with its text, and the
// Base64 of the global signature over the signature and that text.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::platform::updater::native::release::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

inline constexpr std::string_view untrusted_comment_prefix = "untrusted comment: ";
inline constexpr std::string_view trusted_comment_prefix = "trusted comment: ";

// The key of a public key text, or nothing when the text is not one.
std::optional<PublicKey> parse_public_key(std::string_view text);

// The parts of a signature text, or nothing when the text is not one.
std::optional<Signature> parse_signature(std::string_view text);

// The full check of a message: key ids, the signature of either algorithm, the global
// signature over the signature and its trusted comment.
bool verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The check of a prehashed signature over a message fed in pieces, so that a large file is
// never held in memory.
class StreamVerifier {
 public:
  // Nothing when the key ids differ or the signature is not of the prehashed algorithm.
  static std::optional<StreamVerifier> start(const PublicKey& key, const Signature& signature);

  void update(const unsigned char* bytes, std::size_t length);
  // The signature over the hash and the global signature; the verifier is spent afterwards.
  bool finish();

 private:
  StreamVerifier(const PublicKey& key, const Signature& signature);
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state hash_{};
};

}  // namespace halvenor::platform::updater::native::release::minisign
