// The preferences file ("desktop-preferences.json") as the status icon reads it. It reads as
// true exactly in the two shapes of the record: an object naming "show_in_menu_bar" once at
// its top level with the value true (other members aside), or an array holding only true;
// any other text, a raw NUL, trailing text or a leading byte order mark included, reads as
// false. Read from a file it gives what its text gives, and through a link it gives false;
// the writer's text, and any record that reads as true written again by the JSON writer,
// read back the same.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "platform/linux/menu_bar/preferences.hpp"

namespace menu_bar = halvenor::platform::menu_bar;
using halvenor::fuzz::require;
using nlohmann::json;

namespace {

// Counts the record's key among the members of the top-level object, whatever the parser
// keeps of a repeated key.
struct TopLevelKeys : nlohmann::json_sax<json> {
  int depth = 0;
  int show_keys = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& name) override {
    if (depth == 1 && name == menu_bar::kShowKey) ++show_keys;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The record's rule, read another way: the events of the text, then its value.
bool is_shown_record(const std::string& text) {
  // The library's reader skips a byte order mark; JSON text never starts with one.
  if (text.find('\0') != std::string::npos || text.rfind("\xEF\xBB\xBF", 0) == 0) return false;
  TopLevelKeys keys;
  if (!json::sax_parse(text, &keys)) return false;
  const json value = json::parse(text, nullptr, false);
  if (value.is_array()) return value.size() == 1 && value.front() == json(true);
  return value.is_object() && keys.show_keys == 1 && value.at(menu_bar::kShowKey) == json(true);
}

// A private folder for the file road of one input, removed with it.
struct Scratch {
  std::filesystem::path folder;
  Scratch() {
    std::string name = std::filesystem::temp_directory_path() / "halvenor-preferences-fuzz.XXXXXX";
    require(::mkdtemp(name.data()) != nullptr);
    folder = name;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > menu_bar::kPreferencesReadLimit) return 0;
  const std::string text(halvenor::fuzz::text_of(data, size));
  const bool show = menu_bar::parse_show_preference(text);
  require(show == is_shown_record(text));
  if (show) {
    require(menu_bar::parse_show_preference(json::parse(text).dump()));
    require(menu_bar::parse_show_preference(" \n" + text + "\t\r\n "));
    require(!menu_bar::parse_show_preference(text + "x"));
  }
  require(menu_bar::parse_show_preference(menu_bar::show_preference_text(true)));
  require(!menu_bar::parse_show_preference(menu_bar::show_preference_text(false)));

  // The file road: the same answer from a regular file, none through a link to it.
  const Scratch scratch;
  const std::filesystem::path file = scratch.folder / menu_bar::kPreferencesFile, link = scratch.folder / "link.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
    require(static_cast<bool>(out.flush()));
  }
  require(menu_bar::read_show_preference(file) == show);
  std::filesystem::create_symlink(file, link);
  require(!menu_bar::read_show_preference(link));
  return 0;
}
