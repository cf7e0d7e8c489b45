// minisign signature texts, as the release's signatures are read, checked against the seed
// key over the seed message. An accepted text written back in the four-line form reads as the
// same signature; the one-shot check and the streaming check of a prehashed signature agree,
// whatever the pieces; a text never verifies once and fails once.
#include "fuzz_seeds.hpp"
#include "fuzz_support.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/minisign.hpp"

using namespace halvenor::platform::updater::native::release;
using halvenor::fuzz::require;

namespace {

bool same(const minisign::Signature& a, const minisign::Signature& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

template <std::size_t N>
std::string bytes_of(const std::array<unsigned char, N>& array) {
  return {reinterpret_cast<const char*>(array.data()), N};
}

const minisign::PublicKey& seed_public_key() {
  static const minisign::PublicKey key = [] {
    auto text = decode_base64(halvenor::fuzz::seed_key());
    return *minisign::parse_public_key(*text);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = halvenor::fuzz::text_of(data, size);
  const std::optional<minisign::Signature> signature = minisign::parse_signature(input);
  const std::optional<minisign::Signature> twice = minisign::parse_signature(input);
  require(signature.has_value() == twice.has_value());
  if (!signature) return 0;
  require(same(*signature, *twice));

  // Written back as the signer writes it. A trusted comment that ends in "\r" cannot be
  // written so: the reader drops an "\r" before the line's end.
  if (!signature->trusted_comment.ends_with('\r')) {
    const std::string written =
        std::string(minisign::untrusted_comment_prefix) + "signature\n" +
        encode_base64((signature->algorithm == minisign::Algorithm::Legacy ? "Ed" : "ED") +
                      bytes_of(signature->key_id) + bytes_of(signature->signature)) +
        "\n" + std::string(minisign::trusted_comment_prefix) + signature->trusted_comment + "\n" +
        encode_base64(bytes_of(signature->global_signature)) + "\n";
    const std::optional<minisign::Signature> again = minisign::parse_signature(written);
    require(again && same(*again, *signature));
  }

  const std::string_view message = halvenor::fuzz::signed_message;
  const bool verified = minisign::verify(seed_public_key(), *signature, message);
  require(minisign::verify(seed_public_key(), *signature, message) == verified);
  if (auto stream = minisign::StreamVerifier::start(seed_public_key(), *signature)) {
    // Pieces of a length taken from the input, so the split points vary with it.
    const std::size_t piece = 1 + size % 7;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    for (std::size_t at = 0; at < message.size(); at += piece) {
      stream->update(bytes + at, std::min(piece, message.size() - at));
    }
    require(stream->finish() == verified);
  } else {
    require(signature->algorithm == minisign::Algorithm::Legacy || signature->key_id != seed_public_key().key_id);
  }
  return 0;
}
