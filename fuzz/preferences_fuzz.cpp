// The preferences file ("desktop-preferences.json") as the status icon reads it. It reads as
// true exactly in the two shapes of the record: an object naming "show_in_menu_bar" once at
// its top level with the value true (other members aside), or an array holding only true;
// any other text, a raw NUL, trailing text or a leading byte order mark included, reads as
// false. Read from a file it gives what its text gives, and through a link it gives false;
// the writer's text, and any record that reads as true written again by the JSON writer,
// read back the same.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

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

// The file road's private folder, made once for the whole run and removed at its end, with
// the record file and a link to it.
struct Scratch {
  std::filesystem::path folder, file, link;
  Scratch() {
    std::string name = std::filesystem::temp_directory_path() / "halvenor-preferences-fuzz.XXXXXX";
    require(::mkdtemp(name.data()) != nullptr);
    folder = name;
    file = folder / menu_bar::kPreferencesFile;
    link = folder / "link.json";
    std::filesystem::create_symlink(file, link);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Puts `text` over the record's old bytes, then cuts the file to its length. Truncating
  // first is what ext4 takes for a file being replaced: it then starts writing the file to
  // disk when it is closed, a disk write for every input that holds the run to a few hundred
  // inputs a second.
  void write(const std::string& text) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    require(fd >= 0);
    require(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    require(::ftruncate(fd, static_cast<off_t>(text.size())) == 0);
    require(::close(fd) == 0);
  }
};

}  // namespace

// The writer's own texts do not depend on the input: they are read back once, at the start.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  require(menu_bar::parse_show_preference(menu_bar::show_preference_text(true)));
  require(!menu_bar::parse_show_preference(menu_bar::show_preference_text(false)));
  return 0;
}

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
  // The file road: the same answer from a regular file, none through a link to it.
  static const Scratch scratch;
  scratch.write(text);
  require(menu_bar::read_show_preference(scratch.file) == show);
  require(!menu_bar::read_show_preference(scratch.link));
  return 0;
}
