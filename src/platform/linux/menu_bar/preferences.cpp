#include "platform/linux/menu_bar/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::platform::menu_bar {

using nlohmann::json;

namespace {

constexpr const char* kTempPrefix = ".tmp";
constexpr int kTempAttempts = 100;

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s;
  for (int i = 0; i < 6; ++i) s += kChars[pick(rd)];
  return s;
}

util::Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

bool parse_show_preference(const std::string& text) {
  // The console's own strict reader: a raw NUL or a leading byte order mark is not JSON text
  // and gives false like any other. Nesting is bounded by the text itself (and the file by its
  // size limit), since members beside the choice are ignored whatever they hold. A repeated
  // choice is refused, so the occurrences at the top level are counted as they are read.
  int occurrences = 0;
  const std::optional<json> value =
      util::parse_json_text(text, text.size(), [&](std::size_t depth, const std::string& key) {
        if (depth == 1 && key == kShowKey) ++occurrences;
      });
  if (!value) return false;
  if (value->is_array()) return value->size() == 1 && (*value)[0].is_boolean() && (*value)[0].get<bool>();
  if (!value->is_object() || occurrences != 1) return false;
  auto it = value->find(kShowKey);
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

bool read_show_preference(const std::filesystem::path& path) {
  // Read on the main thread at start-up: whatever sits at the path must answer at once. A FIFO
  // would hold a plain open() until a writer came, and a link or device is not our record.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uintmax_t>(st.st_size) > kPreferencesReadLimit) return false;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kPreferencesReadLimit) return false;  // grew while being read
  }
  return parse_show_preference(text);
}

std::string show_preference_text(bool show) { return json{{kShowKey, show}}.dump(); }

util::Status write_show_preference(const std::filesystem::path& path, bool show) {
  const std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return util::fail("The preferences path has no directory.");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::fail(util::os_error_text(ec.value()));

  int fd = -1;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = dir / (kTempPrefix + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return util::fail(util::last_os_error_text());
  }
  if (fd < 0) return util::fail(util::os_error_text(EEXIST));

  const std::string text = show_preference_text(show);
  util::Status written = write_all(fd, text);
  if (::close(fd) != 0 && written) written = util::fail(util::last_os_error_text());
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = util::fail(util::last_os_error_text());
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace halvenor::platform::menu_bar
