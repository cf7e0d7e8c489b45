#pragma once
// A test-only minisign signer on libsodium. Keys come from fixed seeds, so every run signs
// alike; a signature is kept in its parts, so a test can forge any of them before the text
// is assembled.
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvenor::test {

inline std::string to_base64(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);
  return out;
}

inline std::string blake2b_512(std::string_view message) {
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
  return hash;
}

// A signature in its parts; `text()` assembles the four lines.
struct SignatureParts {
  std::string untrusted_comment = "untrusted comment: signature from test key";
  std::string algorithm = "ED";  // "ED" prehashed, "Ed" legacy
  std::string key_id;            // 8 bytes
  std::string signature;         // 64 bytes
  std::string trusted_comment = "timestamp:1794473194\tfile:test";
  std::string global_signature;  // 64 bytes
  std::string trusted_prefix = "trusted comment: ";

  std::string text() const {
    return untrusted_comment + "\n" + to_base64(algorithm + key_id + signature) + "\n" + trusted_prefix +
           trusted_comment + "\n" + to_base64(global_signature) + "\n";
  }
  std::string base64() const { return to_base64(text()); }
};

class TestSigner {
 public:
  // The same seed always gives the same key pair and key id.
  explicit TestSigner(unsigned char seed_byte = 1) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
    for (std::size_t i = 0; i < key_id_.size(); ++i) key_id_[i] = static_cast<char>(seed_byte + 0x10 * i);
  }

  const std::string& key_id() const { return key_id_; }
  std::string raw_public_key() const { return std::string(reinterpret_cast<const char*>(public_key_.data()), 32); }

  std::string public_key_text() const {
    return "untrusted comment: minisign public key " + hex_id() + "\n" +
           to_base64(std::string("Ed") + key_id_ + raw_public_key()) + "\n";
  }
  // The key argument of the verifying operations: the Base64 of the key text.
  std::string key_argument() const { return to_base64(public_key_text()); }

  // Ed25519 over the bytes with this key.
  std::string ed25519(std::string_view bytes) const {
    std::string out(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret_key_.data());
    return out;
  }

  SignatureParts sign(std::string_view message, bool prehashed = true) const {
    SignatureParts parts;
    parts.algorithm = prehashed ? "ED" : "Ed";
    parts.key_id = key_id_;
    parts.signature = ed25519(prehashed ? blake2b_512(message) : std::string(message));
    reseal(parts);
    return parts;
  }

  // Recomputes the global signature over the signature and the trusted comment, as a forger
  // holding the key would after changing either.
  void reseal(SignatureParts& parts) const { parts.global_signature = ed25519(parts.signature + parts.trusted_comment); }

 private:
  std::string hex_id() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
      out += digits[static_cast<unsigned char>(*it) >> 4];
      out += digits[static_cast<unsigned char>(*it) & 0xF];
    }
    return out;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::string key_id_ = std::string(8, '\0');
};

}  // namespace halvenor::test
