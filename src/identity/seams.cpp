/*
 * Reads optional one-line values from files and falls back to compiled-in ones, or to 0 for the
 * clock, when a file gives nothing usable. The other functions do their reading through
 * seam_value.
 */
#include "identity/seams.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "halvenor/build_identity.hpp"

namespace halvenor::build {

namespace {

constexpr std::size_t seam_line_limit = 4096;

}  // namespace

std::optional<std::string> seam_value(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in{std::string(path)};
  if (!in) return std::nullopt;
  std::string line(seam_line_limit, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  // A file shorter than the limit sets the fail bit, which is normal here; only bad() means a read
  // error, and gcount tells how much arrived.
  if (in.bad()) return std::nullopt;
  line.resize(static_cast<std::size_t>(in.gcount()));
  // With no newline find returns npos, the largest value, so min keeps the whole text.
  line.resize(std::min(line.size(), line.find('\n')));
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = line.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const auto last = line.find_last_not_of(blanks);
  return line.substr(first, last - first + 1);
}

std::string release_base_url_of(std::string_view compiled, std::string_view file) {
  auto value = seam_value(file);
  return value && !value->empty() ? *value : std::string(compiled);
}

std::string_view effective_release_base_url() {
  // Built once, even with several threads calling, and kept afterwards, so the returned view stays
  // valid.
  static const std::string base = release_base_url_of(release_base_url, release_base_url_file);
  return base;
}

std::int64_t clock_offset_seconds() {
  auto value = seam_value(clock_offset_file);
  if (!value) return 0;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // The whole text must be the number: "10800" gives 10800, "3h" gives 0.
  if (error != std::errc() || end != value->data() + value->size()) return 0;
  return seconds;
}

}  // namespace halvenor::build
