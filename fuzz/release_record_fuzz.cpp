// The stored release record and its signatures, as an update run reads a pending or previous
// release back. What the reader accepts the writer can write, and the written form reads back
// as the same record; a record that verifies rebuilds to one that re-serialises to the same
// bytes and verifies again to itself; its metadata signature checks alike on its own.
#include "fuzz_support.hpp"
#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/json_text.hpp"

using namespace halvenor::platform::updater::native::release;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<nlohmann::json> value = halvenor::util::parse_json_text(halvenor::fuzz::text_of(data, size));
  if (!value) return 0;
  const std::optional<Release> stored = from_json(*value);
  if (!stored) return 0;
  const std::string& key = halvenor::fuzz::seed_key();

  // Any text the reader accepted came through the JSON reader, so it is UTF-8 and writes.
  const std::optional<nlohmann::ordered_json> written = to_json(*stored);
  require(written.has_value());
  const std::optional<Release> read_back = from_json(nlohmann::json::parse(written->dump()));
  require(read_back && *read_back == *stored);

  const halvenor::util::Result<Release> rebuilt = stored->revalidate(key);
  const std::optional<std::string> metadata = decode_base64(stored->metadata);
  const bool signed_ok = metadata && verify_signature(*metadata, stored->metadata_signature, key).ok();
  if (!rebuilt) return 0;
  require(signed_ok);
  const std::string bytes = to_json(*rebuilt)->dump();
  const halvenor::util::Result<Release> again = from_json(nlohmann::json::parse(bytes))->revalidate(key);
  require(again && *again == *rebuilt && to_json(*again)->dump() == bytes);
  // Only what the signature covers is taken from the stored claim.
  require(rebuilt->metadata == stored->metadata && rebuilt->metadata_signature == stored->metadata_signature &&
          rebuilt->signature == stored->signature && rebuilt->version == stored->version);
  return 0;
}
