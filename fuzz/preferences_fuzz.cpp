// The preferences file ("desktop-preferences.json") as the status icon reads it. Whatever it
// holds, the choice read is one the writer writes, its text reads back as that choice, and
// the same text always gives the same choice.
#include "fuzz_support.hpp"
#include "platform/linux/menu_bar/preferences.hpp"

namespace menu_bar = halvenor::platform::menu_bar;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > menu_bar::kPreferencesReadLimit) return 0;
  const std::string text(halvenor::fuzz::text_of(data, size));
  const bool show = menu_bar::parse_show_preference(text);
  require(menu_bar::parse_show_preference(text) == show);
  require(menu_bar::parse_show_preference(menu_bar::show_preference_text(show)) == show);
  return 0;
}
