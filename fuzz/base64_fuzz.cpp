// Standard Base64 as the release server's texts are read: only the canonical text of some
// bytes is accepted, so whatever decodes encodes back to the very same text, and any bytes
// encode to a text that decodes back to them.
#include "fuzz_support.hpp"
#include "platform/signed_release/base64.hpp"

using namespace halvenor::platform::updater::native::release;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = halvenor::fuzz::text_of(data, size);

  if (std::optional<std::string> bytes = decode_base64(input)) {
    require(encode_base64(*bytes) == input);
    require(input.size() % 4 == 0 && bytes->size() == input.size() / 4 * 3 - (input.ends_with("==") ? 2 : input.ends_with('=') ? 1 : 0));
  }

  const std::string encoded = encode_base64(input);
  const std::optional<std::string> back = decode_base64(encoded);
  require(back && *back == input);
  return 0;
}
