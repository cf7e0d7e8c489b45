#include "activity_log/activity_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "halvenor/build_identity.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::activity_log {
namespace {

// A rotation sends the writer back once to open the fresh log; the rounds after that are for
// a log that is oversized again and cannot be moved aside, which cannot happen under the lock
// but is not worth looping on.
constexpr int kOpenAttempts = 4;
constexpr std::chrono::milliseconds kLockRetry{2};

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

// The writers' lock file, opened (and created when missing, 0600 whatever the umask) so that
// only this account can open it. The log itself cannot serve: any account that may read it
// can take its lock with a read-only descriptor, and would then hold up every write, and the
// answer to the page behind it, for the whole wait, and keep the log from ever rotating.
// Someone else's file in its place is not used; one of ours that others may open (the user
// changed its mode) is made private again.
util::UniqueFd open_private_lock(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return {};
  return fd;
}

// Takes the file's exclusive lock, trying again for up to `wait`.
bool lock_for_a_while(int fd, std::chrono::milliseconds wait) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

// A log whose last line has no line feed was left by a writer that ended inside it: killed
// mid-write, or cut off by a power loss (which may also leave zero bytes at the end). Cutting
// the file back to its last line feed keeps every complete line and lets the next one start
// on its own. Only a writer holding the writers' lock may do this, since an unfinished line of
// a writer at work looks the same. An unreadable file is left as it is.
void cut_back_to_last_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n') return;
  off_t keep = 0;
  char chunk[4096];
  for (off_t end = st.st_size - 1; end > 0 && keep == 0;) {
    const off_t start = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
    const ssize_t n = ::pread(fd, chunk, static_cast<std::size_t>(end - start), start);
    if (n < 0 && errno == EINTR) continue;
    if (n != end - start) return;
    for (ssize_t i = n; i-- > 0;) {
      if (chunk[i] == '\n') {
        keep = start + i + 1;
        break;
      }
    }
    end = start;
  }
  while (::ftruncate(fd, keep) != 0) {
    if (errno != EINTR) return;
  }
  // Rare, and the file's complete lines should not come back with the fragment after a crash.
  (void)::fdatasync(fd);
}

// Appends the whole line, or none of it: a write cut short (a full disk, a file-size limit)
// takes its part back off, so that the next line does not start inside this one. Taking it
// back is safe only while nobody has appended behind it, which holding the writers' lock
// normally ensures; should someone have, their line is left alone with ours.
void append_line(int fd, const std::string& line) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == 0 || done == line.size()) return;
  struct stat after {};
  if (::fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(done)) {
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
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
    const std::filesystem::path previous_path = directory / kPreviousLogFile;
    std::lock_guard guard(log_mutex());

    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return;
    if (is_symbolic_link(log_path)) return;

    event["at"] = unix_seconds(options.wall_clock());
    event["version"] = std::string(build::version);
    event["action"] = std::string(action);
    const std::string line =
        event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    // Every writer of this account takes the lock before it opens the log, so the file it
    // opens stays the current log until it is done: nobody rotates it meanwhile. Without the
    // lock (another writer stuck for the whole wait, or no usable lock file) the line is
    // still appended, only without rotating or cutting back, which need the lock.
    const util::UniqueFd lock = open_private_lock(directory / kLockFile);
    const bool locked = lock.valid() && lock_for_a_while(lock.get(), options.lock_wait);

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      // O_NOFOLLOW: a link planted after the check above is still refused. O_NONBLOCK and the
      // regular-file check keep a planted FIFO or device from stalling or receiving the line.
      // Read access is for finding the end of the last line; a log we may only write to is
      // still written.
      constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
      util::UniqueFd fd(::open(log_path.c_str(), O_RDWR | kFlags, 0666));
      if (!fd.valid() && errno == EACCES) fd.reset(::open(log_path.c_str(), O_WRONLY | kFlags, 0666));
      if (!fd.valid()) return;
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;

      if (locked) {
        cut_back_to_last_line(fd.get());
        struct stat now {};
        if (::fstat(fd.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) > options.rotate_above &&
            ::rename(log_path.c_str(), previous_path.c_str()) == 0) {
          continue;  // the line starts a fresh log
        }
        // A failed rename leaves the line to be appended to the oversized log.
      }
      append_line(fd.get(), line);
      return;
    }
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
