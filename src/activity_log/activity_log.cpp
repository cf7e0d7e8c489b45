#include "activity_log/activity_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "halvenor/build_identity.hpp"

namespace halvenor::activity_log {
namespace {

// One writer at a time in this process: an append never races a rotation, so no line is
// written into a file that is being moved away or lost between two renames.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool is_symbolic_link(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint64_t whole_ms(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void record_event(const std::filesystem::path& directory, std::string_view action,
                  nlohmann::json event, const LogOptions& options) {
  try {
    if (!event.is_object()) return;
    const std::filesystem::path log_path = directory / kLogFile;
    std::lock_guard guard(log_mutex());

    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return;
    if (is_symbolic_link(log_path)) return;

    struct stat st {};
    if (::stat(log_path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > options.rotate_above) {
      // A failed rename leaves the line to be appended to the oversized log.
      (void)::rename(log_path.c_str(), (directory / kPreviousLogFile).c_str());
    }

    event["at"] = unix_seconds(options.wall_clock());
    event["version"] = std::string(build::version);
    event["action"] = std::string(action);
    const std::string line =
        event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    // O_NOFOLLOW: a link planted after the check above is still refused. O_NONBLOCK and the
    // regular-file check keep a planted FIFO or device from stalling or receiving the line.
    const int fd = ::open(log_path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) write_all(fd, line);
    ::close(fd);
  } catch (...) {
    // Logging never fails an operation (allocation failures included).
  }
}

void record_request(const std::optional<std::filesystem::path>& log_directory,
                    std::string_view action, std::chrono::steady_clock::time_point start,
                    const util::Result<nlohmann::json>& outcome, const LogOptions& options) {
  if (!log_directory) return;
  try {
    nlohmann::json event = nlohmann::json::object();
    event["ms"] = whole_ms(start, std::chrono::steady_clock::now());
    event["ok"] = outcome.ok();
    event["error"] = outcome.ok() ? nlohmann::json(nullptr) : nlohmann::json(outcome.error());
    record_event(*log_directory, action, std::move(event), options);
  } catch (...) {
  }
}

}  // namespace halvenor::activity_log
