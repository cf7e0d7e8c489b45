#include "activity_log/activity_log.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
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

// What can stand at the lock's name in place of a private file of this account, or at the
// turns folder's name in place of a private folder of this account.
enum class Stranger : unsigned {
  symbolic_link, directory, named_pipe, socket, device, other_account, hard_link, unreadable, open_to_others,
  file, open_folder, other_account_folder
};

// How the activity log names each of them when it says what it found.
constexpr std::string_view kStrangerNames[] = {
    "symbolic link", "directory", "named pipe", "socket", "device", "another account's file", "hard link",
    "unreadable file", "file others could open", "file", "folder others could open", "another account's folder",
};
static_assert(std::size(kStrangerNames) == static_cast<std::size_t>(Stranger::other_account_folder) + 1);
constexpr std::string_view kFoundKey = "found";
constexpr std::string_view kReplacedKey = "replaced";

// What stands at the lock's name, unless it is a regular file of this account with no other
// name that this account may open and nobody else may (`refused`: opening it was refused for
// want of permission).
std::optional<Stranger> stranger(const struct stat& st, bool refused) {
  if (S_ISLNK(st.st_mode)) return Stranger::symbolic_link;
  if (S_ISDIR(st.st_mode)) return Stranger::directory;
  if (S_ISFIFO(st.st_mode)) return Stranger::named_pipe;
  if (S_ISSOCK(st.st_mode)) return Stranger::socket;
  if (!S_ISREG(st.st_mode)) return Stranger::device;
  if (st.st_uid != ::geteuid()) return Stranger::other_account;
  // Another name of the file is somebody's file elsewhere: locking it would tie our writers to
  // it, and making it private would change it.
  if (st.st_nlink != 1) return Stranger::hard_link;
  if (refused) return Stranger::unreadable;
  // A file others may open may be open in another account already: a descriptor keeps working
  // whatever the mode becomes, and with it that account's hold on the lock, for as long as it
  // likes. Only a file made afresh at the name is sure to be open nowhere else.
  if ((st.st_mode & 077) != 0) return Stranger::open_to_others;
  return std::nullopt;
}

// A rare round: a name was replaced under us between the open and the lock.
constexpr int kLockAttempts = 4;

// A folder with files in it at the lock's name goes to a free name beside it, files and all;
// the name is never taken from anything else.
constexpr std::string_view kSetAsideSuffix = ".set-aside.";
constexpr int kSetAsideNames = 100;

bool move_aside(int folder, std::string_view name_text) {
  const std::string name(name_text);
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const std::string aside = name + std::string(kSetAsideSuffix) + std::to_string(n);
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL) {
      // A file system that cannot refuse to replace: only a name nothing stands at will do.
      struct stat st {};
      if (::fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      return errno == ENOENT && ::renameat(folder, name.c_str(), folder, aside.c_str()) == 0;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// What a writer found at the lock's name, and whether it put a fresh lock file there.
struct Finding {
  Stranger what;
  bool replaced;
};

// What stands at the turns folder's name, unless it is a folder of this account that nobody
// else may enter.
std::optional<Stranger> stranger_folder(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Stranger::symbolic_link;
  if (S_ISFIFO(st.st_mode)) return Stranger::named_pipe;
  if (S_ISSOCK(st.st_mode)) return Stranger::socket;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Stranger::device;
  if (st.st_uid != ::geteuid()) return S_ISDIR(st.st_mode) ? Stranger::other_account_folder : Stranger::other_account;
  if (S_ISREG(st.st_mode)) return Stranger::file;
  // Whoever could enter it may have opened the file inside and hold its lock for as long as
  // they like, whatever the folder's mode is now.
  if ((st.st_mode & 077) != 0) return Stranger::open_folder;
  return std::nullopt;
}

// A lock file inside the turns folder fit to lock: a regular file of this account with one
// name that nobody else may open.
bool private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// This account's turn to set aside what stands at the lock's name, held; and what stood at the
// turns folder's name in its place, when something did.
struct Turn {
  util::UniqueFd fd;  // invalid when the turn could not be had
  std::optional<Finding> finding;
};

// Takes the turns lock in the log folder `folder`: the folder only this account may enter is
// made when missing (0700 whatever the umask), and anything else at its name is moved aside,
// whole, for a fresh one. Inside it only this account's writers can have put anything, so an
// odd thing at the file's name is theirs to remove. After the lock is taken both names must
// still lead to what was locked, or another writer replaced them meanwhile and it goes round.
Turn take_turn(int folder, std::chrono::milliseconds wait) {
  const std::string name(kTurnsFolder);
  const std::string file(kTurnsFile);
  Turn turn;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST) return turn;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return turn;
    }
    if (const auto odd = stranger_folder(st)) {
      const bool moved = move_aside(folder, name);
      if (!turn.finding) turn.finding = Finding{*odd, moved};
      if (!moved) return turn;
      continue;
    }
    // Ours and closed to others, but perhaps closed to us too (the umask took from it).
    if ((st.st_mode & 0700) != 0700 && ::fchmodat(folder, name.c_str(), 0700, 0) != 0) return turn;
    util::UniqueFd turns(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!turns.valid() || ::fstat(turns.get(), &opened) != 0 || !same_file(st, opened) || stranger_folder(opened))
      continue;

    struct stat inside {};
    if (::fstatat(turns.get(), file.c_str(), &inside, AT_SYMLINK_NOFOLLOW) == 0 && !private_file(inside)) {
      if (::unlinkat(turns.get(), file.c_str(), S_ISDIR(inside.st_mode) ? AT_REMOVEDIR : 0) != 0) return turn;
      continue;
    }
    util::UniqueFd fd(::openat(turns.get(), file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid() || ::fstat(fd.get(), &inside) != 0 || !private_file(inside)) continue;
    // Private whatever the umask, and still openable by its owner.
    if ((inside.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return turn;
    if (!lock_for_a_while(fd.get(), wait)) return turn;
    struct stat named_folder {}, named_file {};
    if (::fstatat(folder, name.c_str(), &named_folder, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named_folder, opened) ||
        ::fstatat(turns.get(), file.c_str(), &named_file, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named_file, inside))
      continue;
    turn.fd = std::move(fd);
    return turn;
  }
  return turn;
}

// Sets aside whatever stands at the lock's name in place of a private file (`seen` is what the
// caller found there) and puts a fresh one in its place. The folder is the user's, so only
// the name goes: a link's target and a hard link's other names are left as they are, a folder
// with files in it keeps them under a new name beside the lock's, and nothing outside the
// folder changes. Writers in other processes may find the same stranger at once; they take
// turns (take_turn) and each looks again, so that one of them replaces it and reports it, and
// none removes a fresh file another has just made and locked.
// Gives back no finding when another writer got there first; `turns_found` gets what stood at
// the turns folder's name, when something did.
//
// Only a writer of this account can hold the turn: a stuck one costs the first writer of the
// process that finds it held its wait; the others look once, so that it costs one wait and not
// one on every write while the stranger stays.
std::optional<Finding> set_aside(const std::filesystem::path& directory, Stranger seen,
                                 std::chrono::milliseconds wait, std::optional<Finding>& turns_found) {
  static bool turn_held = false;  // under log_mutex()
  const char* name = kLockFile.data();
  util::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Finding{seen, false};
  Turn turn = take_turn(folder.get(), turn_held ? std::chrono::milliseconds(0) : wait);
  if (turn.finding && !turns_found) turns_found = turn.finding;
  turn_held = !turn.fd.valid();
  if (turn_held) return Finding{seen, false};
  struct stat st {};
  if (::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional<Finding>(Finding{seen, false});
  }
  bool refused = false;
  if (S_ISREG(st.st_mode)) {
    const util::UniqueFd probe(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    refused = !probe.valid() && errno == EACCES;
  }
  const auto now = stranger(st, refused);
  if (!now) return std::nullopt;
  if (::unlinkat(folder.get(), name, *now == Stranger::directory ? AT_REMOVEDIR : 0) != 0 &&
      !(*now == Stranger::directory && (errno == ENOTEMPTY || errno == EEXIST) && move_aside(folder.get(), name))) {
    return Finding{*now, false};
  }
  util::UniqueFd fresh(::openat(folder.get(), name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Private whatever the umask, and still openable by its owner.
  if (fresh.valid()) (void)::fchmod(fresh.get(), 0600);
  return Finding{*now, true};
}

// The writers' lock: a file beside the log that only this account can open, held. The log
// itself cannot serve: any account that may read it can take its lock with a read-only
// descriptor, and would then hold up every write, and the answer to the page behind it, for
// the whole wait, and keep the log from ever rotating.
struct WritersLock {
  util::UniqueFd fd;  // invalid when the lock could not be had
  std::optional<Finding> finding;
  std::optional<Finding> turns_finding;  // what stood at the turns folder's name
};

// Opens (creating when missing, 0600) and locks the lock file. Anything else at its name,
// one of ours that others may open included, is set aside for a fresh file before it is
// locked; one of ours with narrower bits (the umask took from it) is made 0600 again, which
// is safe only because nobody else may open it and it has no other name. Without a sound lock
// in the end the writer goes on unlocked.
WritersLock take_writers_lock(const std::filesystem::path& directory, std::chrono::milliseconds wait) {
  const std::filesystem::path path = directory / kLockFile;
  WritersLock lock;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    struct stat st {};
    util::UniqueFd fd;
    bool refused = false;
    // Only a regular file is opened (or one made): a device may act on being opened.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      fd.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
      refused = !fd.valid() && errno == EACCES;
      // Not opened: a file we may not open, something that took the name meanwhile, or a
      // folder we may not write in. The name itself tells which.
      if ((!fd.valid() || ::fstat(fd.get(), &st) != 0) && ::lstat(path.c_str(), &st) != 0) return lock;
    }
    if (const auto odd = stranger(st, refused)) {
      fd.reset();
      const auto found = set_aside(directory, *odd, wait, lock.turns_finding);
      if (found) lock.finding = found;
      if (found && !found->replaced) return lock;
      continue;
    }
    if (!lock_for_a_while(fd.get(), wait)) return lock;
    // Another writer may have set this file aside between our open and our lock; a lock on a
    // file that is no longer at the name keeps nobody out.
    struct stat named {}, held {};
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd.get(), &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino || stranger(held, false)) {
      continue;
    }
    if ((held.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return lock;
    lock.fd = std::move(fd);
    return lock;
  }
  return lock;
}

// Whether a finding goes into the log now. A replaced stranger is said when it is found, and
// then it is gone; one that stays (a folder with files in it, say) is said once in the life
// of the process, not on every write.
bool worth_saying(const Finding& finding, unsigned& said) {
  if (finding.replaced) return true;
  const unsigned bit = 1u << static_cast<unsigned>(finding.what);
  if ((said & bit) != 0) return false;
  said |= bit;
  return true;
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

// Takes the log's name from the file `opened` (which has other names), so that the next open
// makes a fresh log: false when the name no longer names that file or cannot be taken.
bool drop_name(const std::filesystem::path& log_path, const struct stat& opened) {
  struct stat named {};
  return ::lstat(log_path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino && ::unlink(log_path.c_str()) == 0;
}

// Whether the file's last byte is there and is not a line feed.
bool ends_mid_line(int fd) {
  struct stat st {};
  char last = '\n';
  return ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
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

    const std::uint64_t at = unix_seconds(options.wall_clock());
    const auto stamped = [at](nlohmann::json e, std::string_view name) {
      e["at"] = at;
      e["version"] = std::string(build::version);
      e["action"] = std::string(name);
      return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    };
    std::string line = stamped(std::move(event), action);
    // What stood at a name of ours goes into the log just before the line that found it, so
    // that whoever reads the log learns why a file of theirs went away from the folder.
    const auto say = [&](const Finding& finding, std::string_view where) {
      nlohmann::json said = nlohmann::json::object();
      said[std::string(kFoundKey)] = std::string(kStrangerNames[static_cast<unsigned>(finding.what)]);
      said[std::string(kReplacedKey)] = finding.replaced;
      line = stamped(std::move(said), where) + line;
    };

    // Every writer of this account takes the lock before it opens the log, so the file it
    // opens stays the current log until it is done: nobody rotates it meanwhile. Without the
    // lock (another writer stuck for the whole wait, or a lock's name that could not be made
    // sound) the line is still appended, whole, with one write to a file opened for
    // appending, only without rotating or cutting back, which need the lock.
    const WritersLock lock = take_writers_lock(directory, options.lock_wait);
    const bool locked = lock.fd.valid();
    static unsigned said_of_lock = 0, said_of_turns = 0;  // under log_mutex()
    if (lock.finding && worth_saying(*lock.finding, said_of_lock)) say(*lock.finding, kLockFoundAction);
    // Found first, so said first.
    if (lock.turns_finding && worth_saying(*lock.turns_finding, said_of_turns))
      say(*lock.turns_finding, kTurnsFoundAction);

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
      // A log with another name is somebody's file elsewhere too (a hard link the user made):
      // cutting it back or appending to it would change that file. Its name is set aside, and
      // the line starts a fresh log. Only under the lock, so that no other writer's fresh log
      // loses its name; without the lock the line is dropped.
      if (opened.st_nlink > 1) {
        if (!locked || !drop_name(log_path, opened)) return;
        say(Finding{Stranger::hard_link, true}, kLogFoundAction);
        continue;
      }

      if (locked) {
        cut_back_to_last_line(fd.get());
        struct stat now {};
        if (::fstat(fd.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) > options.rotate_above &&
            ::rename(log_path.c_str(), previous_path.c_str()) == 0) {
          continue;  // the line starts a fresh log
        }
        // A failed rename leaves the line to be appended to the oversized log.
      } else if (ends_mid_line(fd.get())) {
        // Not ours to cut back without the lock; the line starts on a line of its own instead.
        line.insert(0, 1, '\n');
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
