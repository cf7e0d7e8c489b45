/*
 * Keeps the updater's files in a directory private to the current user and guards operations with
 * a lock file there. directory resolves and creates that place, and private_directory refuses
 * links and loose permissions on the way. Reads go through open, which checks the opened
 * descriptor before a byte is used; writes go to a temporary file that is flushed, renamed over
 * the target and followed by a sync of the directory. The installation ID is created once and
 * afterwards only read. wait_lock repeats lock while another holder has it, until a deadline
 * passes.
 */
#include "platform/linux/storage/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/rollout/installation_id.hpp"
#include "util/json_text.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace halvenor::platform::updater::native::storage {
namespace {

namespace msg {
constexpr std::string_view no_data_home = "Cannot locate user application data.";
constexpr std::string_view root_user = "Run Halvenor as your normal desktop user.";
constexpr std::string_view bad_path = "Update paths must be absolute without parent components.";
constexpr std::string_view cannot_inspect_path = "Cannot inspect the update path.";
constexpr std::string_view link_in_path = "Update paths cannot contain links.";
constexpr std::string_view cannot_create_dir = "Cannot create private update data.";
constexpr std::string_view cannot_inspect_dir = "Cannot inspect private update data.";
constexpr std::string_view dir_not_private = "Update data must be private to this account.";
constexpr std::string_view cannot_read_state = "Cannot read update state.";
constexpr std::string_view invalid_path = "Invalid update path.";
constexpr std::string_view cannot_save = "Cannot save update state.";
constexpr std::string_view cannot_replace = "Cannot replace update state.";
constexpr std::string_view cannot_sync = "Cannot save update state durably.";
constexpr std::string_view cannot_open_lock = "Cannot open the desktop operation lock.";
constexpr std::string_view cannot_inspect_lock = "Cannot inspect the desktop operation lock.";
constexpr std::string_view unsafe_lock = "The desktop operation lock is unsafe.";
constexpr std::string_view cannot_create_id = "Cannot create an installation ID.";
constexpr std::string_view cannot_save_id = "Cannot save the installation ID.";
constexpr std::string_view cannot_read_id =
    "Cannot read the private installation ID. The current app was kept.";
constexpr std::string_view cannot_inspect_id = "Cannot inspect the installation ID.";
constexpr std::string_view id_not_utf8 = "The installation ID is invalid.";
constexpr std::string_view id_invalid =
    "The private installation ID is invalid. The current app was kept.";
}  // namespace msg

util::Failure failure(std::string_view text) { return util::fail(std::string(text)); }

constexpr std::string_view temp_prefix = ".tmp";
// temp_name builds names from this prefix and length and temporary_name recognises them by the
// same two values, so both follow a change here.
constexpr std::size_t temp_random_chars = 6;
constexpr int temp_create_attempts = 16;
constexpr std::size_t copy_buffer_size = 8 * 1024;
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_absolute(const Path& path) { return !path.empty() && path.native().front() == '/'; }

// Compares whole components, so "/a/../b" is caught while a name such as "a..b" passes.
bool has_parent_component(const Path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// A name ".tmp" + 6 random letters or digits. The name only has to avoid collisions, which the
// exclusive creation catches anyway.
std::string temp_name() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, temp_random_chars> raw{};
  if (!random_bytes(raw.data(), raw.size())) {
    // The system's random source is gone; the time and thread still make a fresh name likely.
    auto seed = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id());
    for (auto& b : raw) {
      // One step of a linear congruential generator per byte. The top eight bits are used because
      // the low bits of such a generator repeat in short cycles.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string name(temp_prefix);
  // The remainder picks one of 62 characters: byte 200 gives 200 % 62 = 14, the letter 'O'. The
  // first eight characters come up slightly more often, which does not matter for a name that only
  // avoids collisions.
  for (unsigned char b : raw) name.push_back(alphabet[b % alphabet.size()]);
  return name;
}

// Creates a new temporary file in `directory` (exclusively, 0600, read-write, close-on-exec).
std::optional<std::pair<File, Path>> create_temp(const Path& directory) {
  for (int attempt = 0; attempt < temp_create_attempts; ++attempt) {
    Path path = directory / temp_name();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{File(fd), std::move(path)};
    // Only a name already in use is worth another try with a new name; other errors, such as a
    // missing directory or a full disk, would just repeat.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped until all of
// them are written. A signal that interrupts the call is not an error.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gives read's own result, 0 at the end and -1 with errno set on failure, but hides interruptions
// by signals.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool fsync_retrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The error number 0 marks a refusal decided here rather than by the system, so not_found() is
// false for it and a refused file is never mistaken for a missing one.
FileError unsafe_error() { return FileError{0, std::string(unsafe_file_text)}; }
FileError oversized_error() { return FileError{0, std::string(oversized_file_text)}; }
FileError os_error(int err) { return FileError{err, util::os_error_text(err)}; }

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far, then takes over the other's and leaves -1 there, so that each
// descriptor has one owner and is closed once. Assigning an object to itself must not close it.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// json_file and installation_id_with depend on this to tell a file that does not exist yet from
// one that exists but cannot be used.
bool FileError::not_found() const { return errnum == ENOENT; }

// A relative or empty XDG_DATA_HOME is ignored as if unset. With HOME=/home/user the fallback
// gives /home/user/.local/share.
util::Result<Path> data_home_from(const char* xdg_data_home, const char* home) {
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return Path(xdg_data_home);
  if (home != nullptr && home[0] == '/') return Path(home) / ".local/share";
  return failure(msg::no_data_home);
}

util::Result<Path> data_home() {
  return data_home_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

// Takes the user and the data home as arguments, so the outcome depends on them and not on the
// environment. A failed home lookup is passed on unchanged, and the directory is created if
// missing.
util::Result<Path> directory_for(uid_t effective_user, const util::Result<Path>& home) {
  if (effective_user == 0) return failure(msg::root_user);
  if (!home.ok()) return home.failure();
  Path dir = *home / std::string(data_subdirectory);
  if (auto st = private_directory(dir); !st.ok()) return st.failure();
  return dir;
}

util::Result<Path> directory() {
  // The root check comes before the data home is even looked at.
  const uid_t euid = ::geteuid();
  if (euid == 0) return failure(msg::root_user);
  return directory_for(euid, data_home());
}

// Matches exactly what temp_name produces: ".tmpAb3xY9" passes, while ".tmpAb3" is too short and
// ".tmpAb3-Y9" has a character outside the alphabet.
bool temporary_name(std::string_view name) {
  if (name.size() != temp_prefix.size() + temp_random_chars || !name.starts_with(temp_prefix)) return false;
  for (char c : name.substr(temp_prefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Looks at the path itself and then at each parent up to "/". Components that do not exist yet are
// accepted, so the check also works before directories are created. The path must be absolute, or
// the walk would not end at "/".
util::Status reject_links(const Path& path) {
  if (!is_absolute(path) || has_parent_component(path)) return failure(msg::bad_path);
  std::string current = path.native();
  for (;;) {
    // Trailing separators first: "<link>/" and "<link>//x" would make lstat follow the link.
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return failure(msg::cannot_inspect_path);
    } else if (S_ISLNK(st.st_mode)) {
      return failure(msg::link_in_path);
    }
    if (current == "/") break;
    auto slash = current.rfind('/');
    // Cuts off the last component. "/data//x" becomes "/data/", which the trimming above turns
    // into "/data"; "/data" has its slash at 0 and becomes "/".
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
  return {};
}

util::Status private_directory(const Path& dir) {
  if (auto st = reject_links(dir); !st.ok()) return st;
  // Create each missing component with 0700, from the root down.
  Path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == "/") continue;
    // An existing entry is accepted here whatever it is; the stat below decides whether the final
    // one is a directory.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return failure(msg::cannot_create_dir);
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return failure(msg::cannot_inspect_dir);
  // An existing directory with wider permissions is refused, not corrected. Mode 0755 & 0077
  // leaves 0055 and fails; 0700 leaves 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return failure(msg::dir_not_private);
  }
  return {};
}

// Opens without following a link in the last component and without waiting, since a FIFO would
// otherwise block until a writer came. The checks use fstat on the descriptor, so they hold for
// the very file that is read later, even if the name is replaced meanwhile.
FileResult<File> open(const Path& path, std::uint64_t limit) {
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return os_error(errno);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return os_error(errno);
  // A second hard link would let the content be changed under another name. Others may read the
  // file but not write it: 0644 passes, 0664 is refused. A size equal to the limit is allowed.
  if (st.st_nlink != 1 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit ||
      (st.st_mode & 0022) != 0 || st.st_uid != ::geteuid()) {
    return unsafe_error();
  }
  return file;
}

FileResult<std::string> read(const Path& path, std::uint64_t limit) {
  auto opened = open(path, limit);
  if (!opened.ok()) return opened.error();
  File file = std::move(opened).value();
  std::string bytes;
  std::array<char, copy_buffer_size> buffer{};
  // Read at most one byte past the limit: enough to see that the file grew after the check.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  // With a limit of 32 the cap is 33, so a 33rd byte ends the loop and is reported below. For
  // UINT64_MAX the cap stays at the limit, because adding one would wrap to 0 and nothing would be
  // read.
  while (bytes.size() < cap) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), cap - bytes.size()));
    ssize_t n = read_some(file.fd(), buffer.data(), want);
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) return oversized_error();
  return bytes;
}

// A missing file is a success holding an empty optional, so callers can tell "nothing stored yet"
// from a file that exists but cannot be read or parsed.
util::Result<std::optional<nlohmann::json>> json_file(const Path& path) {
  auto bytes = read(path, small_file_limit);
  if (!bytes.ok()) {
    if (bytes.error().not_found()) return std::optional<nlohmann::json>{};
    return failure(msg::cannot_read_state);
  }
  auto value = json_text(bytes.value());
  if (!value) return value.failure();
  return std::optional<nlohmann::json>(std::move(value).value());
}

util::Result<nlohmann::json> json_text(std::string_view bytes) {
  // The parser would skip a byte order mark; an updater file never starts with one.
  if (bytes.starts_with(byte_order_mark)) return failure(msg::cannot_read_state);
  // Copying and writing a value recurse once per level: a file nested thousands deep would
  // overflow the stack where the parser itself never does, so the depth is bounded here.
  std::optional<nlohmann::json> value = util::parse_json_text(bytes);
  if (!value) return failure(msg::cannot_read_state);
  return std::move(*value);
}

namespace {

// The copy step of an atomic write: `source` gives the next chunk into the buffer (its length,
// 0 at the end, -1 on a read error).
template <class Source>
util::Status write_atomically(const Path& target, std::uint64_t limit, bool executable,
                              Source&& source) {
  // A bare file name has no parent and is refused. Only the parent is checked for links: rename
  // replaces the target's own name and does not follow a link there.
  const Path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return failure(msg::invalid_path);
  if (auto st = reject_links(parent); !st.ok()) return st;

  auto created = create_temp(parent);
  if (!created) return failure(msg::cannot_save);
  auto& [file, temp_path] = *created;
  // Removes the temporary file on every early return below. It refers to the path inside
  // `created`, which is declared earlier and so outlives it.
  struct TempGuard {
    const Path& path;
    bool armed = true;
    ~TempGuard() {
      if (armed) ::unlink(path.c_str());
    }
  } guard{temp_path};

  std::uint64_t copied = 0;
  std::array<char, copy_buffer_size> buffer{};
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  while (copied < cap) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - copied));
    const ssize_t n = source(buffer.data(), want);
    if (n < 0) return failure(msg::cannot_save);
    if (n == 0) break;
    if (!write_all(file.fd(), buffer.data(), static_cast<std::size_t>(n))) {
      return failure(msg::cannot_save);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // Exactly `limit` bytes are fine; the one byte more that the cap lets through shows that the
  // source was too long.
  if (copied > limit) return failure(oversized_file_text);
  // Sets the final mode on the temporary file, so the target never appears under its name with
  // other permissions. fchmod is not subject to the umask.
  if (::fchmod(file.fd(), executable ? 0700 : 0600) != 0) return failure(msg::cannot_save);
  // The content must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (!fsync_retrying(file.fd())) return failure(msg::cannot_save);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return failure(msg::cannot_replace);
  // After the rename the temporary name is gone, so there is nothing left to remove.
  guard.armed = false;
  // Makes the rename itself durable. If this fails, the failure is reported although the new
  // content is already in place.
  return sync(parent);
}

}  // namespace

util::Status write(const Path& target, std::string_view bytes, bool executable) {
  std::size_t offset = 0;
  // The limit is the exact size, so it cannot be exceeded. For 10,000 bytes the source gives 8192,
  // then 1808, then 0, which ends the copy.
  return write_atomically(target, bytes.size(), executable, [&](char* out, std::size_t want) {
    const std::size_t n = std::min(want, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, out);
    offset += n;
    return static_cast<ssize_t>(n);
  });
}

// Copies from the descriptor's current position and leaves it open for the caller. A source longer
// than the limit fails and the target stays as it was.
util::Status write_from(const Path& target, int source_fd, std::uint64_t limit, bool executable) {
  return write_atomically(target, limit, executable, [&](char* out, std::size_t want) {
    return read_some(source_fd, out, want);
  });
}

// Flushes a directory's entries, so that a name created or renamed in it survives a crash.
util::Status sync(const Path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(msg::cannot_sync);
  const bool flushed = fsync_retrying(fd);
  // Closed before the results are judged, so a failed flush does not leak the descriptor.
  const bool closed = ::close(fd) == 0;
  if (!flushed || !closed) return failure(msg::cannot_sync);
  return {};
}

OperationLock::~OperationLock() { release(); }

// Gives up its own lock before taking over the other one, which is left holding nothing.
OperationLock& OperationLock::operator=(OperationLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

// May be called repeatedly: once the file is dropped, further calls, the destructor's included, do
// nothing.
void OperationLock::release() {
  if (file_.valid()) {
    (void)::flock(file_.fd(), LOCK_UN);  // a failure to unlock is ignored; closing releases too
    file_ = File();
  }
}

// The lock is the flock on the open descriptor, not the existence of the file, so the file stays
// behind after release and is used again. It ends when the descriptor closes, even if the process
// dies.
util::Result<OperationLock> lock(const Path& dir, std::string_view name) {
  if (auto st = private_directory(dir); !st.ok()) return st.failure();
  const Path path = dir / std::string(name);
  File file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) return failure(msg::cannot_open_lock);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return failure(msg::cannot_inspect_lock);
  // The lock file carries no data, so one with content is refused like one that is linked, shared
  // or owned by someone else.
  if ((st.st_mode & 0077) != 0 || st.st_nlink != 1 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
      st.st_uid != ::geteuid()) {
    return failure(msg::unsafe_lock);
  }
  // Does not wait. wait_lock recognises this message and tries again, so it must stay distinct
  // from the other failures.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return failure(busy_message);
  return OperationLock(std::move(file));
}

namespace {

// Moves `from` to `to` only when no entry named `to` exists.
bool rename_no_replace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Any other error, an existing target included, is final; only a missing call or unsupported
  // flag leads to the hard link.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails the same way on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  // With the old name removed the file is back to a single link, which open requires when the ID
  // is read later.
  return true;
}

util::Result<std::string> create_installation_id(const Path& dir, const RandomSource& random) {
  // Half as many random bytes as the ID has characters, since each byte becomes two lowercase hex
  // digits: 0xA7 gives "a7".
  std::array<unsigned char, rollout::installation_id_length / 2> raw{};
  if (!random(raw.data(), raw.size())) return failure(msg::cannot_create_id);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 0xF]);
  }
  auto created = create_temp(dir);
  if (!created) return failure(msg::cannot_save_id);
  auto& [file, temp_path] = *created;
  // The ID is written and flushed under a temporary name first, so a reader never meets a partial
  // one. If another process places its ID in the meantime, that one is kept and this call fails.
  const bool staged = write_all(file.fd(), id.data(), id.size()) && fsync_retrying(file.fd());
  const bool placed = staged && rename_no_replace(temp_path, dir / std::string(installation_id_file));
  if (!placed) {
    ::unlink(temp_path.c_str());
    return failure(msg::cannot_save_id);
  }
  // On failure the placed file remains, and the next call reads it instead of making a new ID.
  if (auto st = sync(dir); !st.ok()) return st.failure();
  return id;
}

}  // namespace

// Creates an ID only when the file does not exist. One that is unreadable or invalid gives an
// error and is left untouched, so an installation does not silently change its identity.
util::Result<std::string> installation_id_with(const Path& dir, const RandomSource& random) {
  const Path path = dir / std::string(installation_id_file);
  // The limit is the exact length of an ID, so even a newline added after a complete one makes the
  // read fail.
  auto bytes = read(path, rollout::installation_id_length);
  if (!bytes.ok()) {
    if (bytes.error().not_found()) return create_installation_id(dir, random);
    return failure(msg::cannot_read_id);
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return failure(msg::cannot_inspect_id);
  const std::string& id = bytes.value();
  if (!util::valid_utf8(id)) return failure(msg::id_not_utf8);
  // Stricter than open, which lets others read: a file with mode 0644 gets through the read but is
  // refused here.
  if ((st.st_mode & 0077) != 0 || !rollout::valid_installation_id(id)) return failure(msg::id_invalid);
  return id;
}

util::Result<std::string> installation_id(const Path& dir) {
  return installation_id_with(dir, [](unsigned char* bytes, std::size_t count) {
    return random_bytes(bytes, count);
  });
}

}  // namespace halvenor::platform::updater::native::storage

namespace halvenor::platform::updater::native {

// Retries only while the lock is busy; any other failure is returned at once. On timeout the
// caller gets the busy failure from the last attempt.
util::Result<storage::OperationLock> wait_lock(const storage::Path& directory, std::string_view name,
                                               std::chrono::nanoseconds limit,
                                               std::chrono::nanoseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = storage::lock(directory, name);
    if (taken.ok() || taken.error() != storage::busy_message) return taken;
    // Checked after the attempt, so a limit of zero still tries once. The sleep is not shortened
    // to fit, so the last attempt may come up to about one interval after the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(interval);
  }
}

// A single attempt: if another operation holds the lock, the busy failure comes back at once.
util::Result<storage::OperationLock> operation_lock() {
  auto dir = storage::directory();
  if (!dir.ok()) return dir.failure();
  return storage::lock(*dir, storage::operation_lock_file);
}

}  // namespace halvenor::platform::updater::native
