#include "platform/signed_release/image_verification.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/minisign.hpp"
#include "util/utf8.hpp"

namespace halvenor::platform::updater::update_download {
namespace {

namespace minisign = native::release::minisign;
using native::release::decode_base64;

constexpr std::size_t encoded_text_limit = 65'536;

util::Failure failed() { return util::fail(std::string(verification_failed_message)); }

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lower_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

util::Result<std::string> verify(int fd, std::string_view signature, std::string_view key, std::uint64_t limit) {
  if (signature.size() > encoded_text_limit || key.size() > encoded_text_limit) return failed();
  std::optional<std::string> key_text = decode_base64(key);
  if (!key_text) return failed();
  std::optional<std::string> signature_text = decode_base64(signature);
  if (!signature_text) return failed();
  if (!util::valid_utf8(*key_text)) return failed();
  std::optional<minisign::PublicKey> public_key = minisign::parse_public_key(*key_text);
  if (!public_key) return failed();
  if (!util::valid_utf8(*signature_text)) return failed();
  std::optional<minisign::Signature> parsed = minisign::parse_signature(*signature_text);
  if (!parsed) return failed();
  // Only the prehashed algorithm can be checked while streaming; a legacy signature of an
  // image is refused rather than read into memory.
  std::optional<minisign::StreamVerifier> verifier = minisign::StreamVerifier::start(*public_key, *parsed);
  if (!verifier) return failed();

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> sha256(EVP_MD_CTX_new());
  if (!sha256 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1) return failed();

  if (::lseek(fd, 0, SEEK_SET) != 0) return failed();
  // The two hashes of a chunk run side by side, the signature's on a helper thread, so one
  // pass costs about the slower hash rather than both; each chunk is read while neither
  // hash touches the buffer.
  std::vector<unsigned char> buffer(chunk_size);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) return failed();  // no retry, whatever the error
    if (got == 0) break;
    const auto length = static_cast<std::uint64_t>(got);
    total = total > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + length;
    if (total > limit) return util::fail(std::string(size_limit_message));
    const auto size = static_cast<std::size_t>(got);
    std::optional<std::thread> side;
    if (size >= parallel_threshold) {
      try {
        side.emplace([&verifier, &buffer, size] { verifier->update(buffer.data(), size); });
      } catch (const std::system_error&) {
        side.reset();  // no thread to be had: hash in turn instead
      }
    }
    if (!side) verifier->update(buffer.data(), size);
    const bool digested = EVP_DigestUpdate(sha256.get(), buffer.data(), size) == 1;
    if (side) side->join();
    if (!digested) return failed();
  }
  if (!verifier->finish()) return failed();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(sha256.get(), digest, &digest_length) != 1) return failed();
  if (::lseek(fd, 0, SEEK_SET) != 0) return failed();
  return lower_hex(digest, digest_length);
}

}  // namespace halvenor::platform::updater::update_download
