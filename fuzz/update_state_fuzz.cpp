// The update state file ("desktop-update.json") as every update run and the page's status
// read it. What the reader accepts the writer can write; the written file reads back as the
// same state and writes to the same bytes again; its public status is an object whatever the
// clock says.
#include "fuzz_support.hpp"
#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_state/update_state.hpp"

namespace native = halvenor::platform::updater::native;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > native::storage::small_file_limit) return 0;
  const auto value = native::storage::json_text(halvenor::fuzz::text_of(data, size));
  if (!value) return 0;
  const halvenor::util::Result<native::State> state = native::decode(*value);
  if (!state) return 0;

  const halvenor::util::Result<std::string> written = native::encode(*state);
  require(written.ok());
  const auto reread = native::storage::json_text(*written);
  require(reread.ok());
  const halvenor::util::Result<native::State> again = native::decode(*reread);
  require(again && *again == *state);
  const halvenor::util::Result<std::string> rewritten = native::encode(*again);
  require(rewritten && *rewritten == *written);

  for (std::int64_t now : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1'794'473'194}, INT64_MAX}) {
    require(state->public_status(now).is_object());
  }
  return 0;
}
