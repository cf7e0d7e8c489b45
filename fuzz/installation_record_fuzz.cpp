// The installation record ("installation.json") as an update run reads it: the file's bytes,
// the stored record, and the record rebuilt from its own texts and checked again. A record
// that verifies is saved as the writer saves it, and those bytes read back, verify to the same
// record and re-serialise to the same bytes.
#include "fuzz_support.hpp"
#include "platform/linux/storage/storage.hpp"
#include "platform/signed_release/signed_release.hpp"

namespace native = halvenor::platform::updater::native;
namespace release = native::release;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > native::storage::small_file_limit) return 0;
  const auto value = native::storage::json_text(halvenor::fuzz::text_of(data, size));
  if (!value) return 0;
  const std::optional<release::Release> stored = release::from_json(*value);
  if (!stored) return 0;
  const std::string& key = halvenor::fuzz::seed_key();
  const halvenor::util::Result<release::Release> installed = stored->revalidate(key);
  if (!installed) return 0;

  const std::optional<nlohmann::ordered_json> saved = release::to_json(*installed);
  require(saved.has_value());
  const std::string bytes = saved->dump();
  const auto reread = native::storage::json_text(bytes);
  require(reread.ok());
  const std::optional<release::Release> read_back = release::from_json(*reread);
  require(read_back && *read_back == *installed);
  const halvenor::util::Result<release::Release> again = read_back->revalidate(key);
  require(again && *again == *installed && release::to_json(*again)->dump() == bytes);
  if (*stored == *installed) require(release::to_json(*stored)->dump() == bytes);
  return 0;
}
