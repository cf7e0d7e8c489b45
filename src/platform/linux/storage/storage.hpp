#pragma once
// The only way the updater touches its files: the private update data directory, bounded and
// checked reads, atomic and durable writes, the lock files and the installation ID.
//
// Every operation opens its own descriptors and keeps nothing in memory, so all of them may run
// on any thread at once.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/random_bytes.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native::storage {

using Path = std::filesystem::path;

// Callers across the console compare a failure with this text to tell a busy lock from every
// other failure: it must stay byte for byte as it is.
inline constexpr std::string_view busy_message =
    "A desktop update or sensor operation is in progress. Try again shortly.";

// Names inside the update data directory.
inline constexpr std::string_view data_subdirectory = "halvenor/desktop";
inline constexpr std::string_view installation_id_file = "desktop-installation-id";
inline constexpr std::string_view operation_lock_file = "operation.lock";
inline constexpr std::string_view updater_lock_file = "updater.lock";
inline constexpr std::string_view window_lock_file = "window.lock";
inline constexpr std::string_view handoff_lock_file = "handoff.lock";
// Held by whoever decides which process is the window next: an update run for as long as it
// holds "window.lock" or waits for it, and a process starting the managed copy as the window.
inline constexpr std::string_view relaunch_lock_file = "relaunch.lock";

// Read bounds.
inline constexpr std::uint64_t small_file_limit = 65'536;         // state, records, session
inline constexpr std::uint64_t appimage_limit = 1'073'741'824;    // 1 GiB, given by callers

// System error texts of `open` and `read` that are not the operating system's own.
inline constexpr std::string_view unsafe_file_text = "Unsafe or oversized updater file";
inline constexpr std::string_view oversized_file_text = "Oversized updater file";

// An owned file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The failure of `open` and `read`: the operating system's error number and text, or errnum 0
// with one of the two texts above. Callers only tell not-found from the rest.
struct FileError {
  int errnum = 0;
  std::string text;
  bool not_found() const;
};

template <class T>
class [[nodiscard]] FileResult {
 public:
  FileResult(T value) : value_(std::move(value)) {}
  FileResult(FileError error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const FileError& error() const { return error_; }

 private:
  std::optional<T> value_;
  FileError error_;
};

// The data home: XDG_DATA_HOME when absolute, else HOME/.local/share when HOME is absolute.
util::Result<Path> data_home();
// The same rule over given variable values (null when unset); no environment is read.
util::Result<Path> data_home_from(const char* xdg_data_home, const char* home);

// The update data directory, created (0700) and checked. Refuses the super-user.
util::Result<Path> directory();
// The same for a given effective user and data home (the seam `directory` is built on).
util::Result<Path> directory_for(uid_t effective_user, const util::Result<Path>& data_home);

// Creates the directory and its missing ancestors (0700) and requires it private to this user.
util::Status private_directory(const Path& directory);

// Whether a file name is one of the ".tmp" names that atomic writes and downloads create.
bool temporary_name(std::string_view name);

// Requires an absolute path without "..", no part of which is a symbolic link.
util::Status reject_links(const Path& path);

// Opens a regular, singly linked file of this user that is not group- or other-writable and
// holds at most `limit` bytes.
FileResult<File> open(const Path& path, std::uint64_t limit);

// The whole content of such a file, refusing growth past `limit` after the check.
FileResult<std::string> read(const Path& path, std::uint64_t limit);

// One JSON value from a small private file; no value when the file is absent.
util::Result<std::optional<nlohmann::json>> json_file(const Path& path);
// The JSON value of such a file's bytes, as `json_file` reads them. Pure.
util::Result<nlohmann::json> json_text(std::string_view bytes);

// Atomic durable writes: a ".tmp" file beside the target, flushed, renamed over it, and the
// directory flushed. A failure before the rename leaves the target as it was.
util::Status write(const Path& target, std::string_view bytes, bool executable);
// The same, copying at most `limit` bytes from the current position of `source_fd`.
util::Status write_from(const Path& target, int source_fd, std::uint64_t limit, bool executable);

// Flushes a directory's entries to stable storage.
util::Status sync(const Path& directory);

// A held exclusive lock on one lock file. Moved, never copied; destroying it unlocks and closes.
class OperationLock {
 public:
  explicit OperationLock(File file) : file_(std::move(file)) {}
  ~OperationLock();
  OperationLock(OperationLock&&) noexcept = default;
  OperationLock& operator=(OperationLock&& other) noexcept;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  void release();
  File file_;
};

// Takes the named lock file in `directory` with a single try; a held lock gives `busy_message`.
util::Result<OperationLock> lock(const Path& directory, std::string_view name);

// The installation ID kept in `directory`, created on first use and never rewritten.
util::Result<std::string> installation_id(const Path& directory);
// The same with a given random source (the seam `installation_id` is built on).
using RandomSource = std::function<bool(unsigned char* bytes, std::size_t count)>;
util::Result<std::string> installation_id_with(const Path& directory, const RandomSource& random);

// Fills `bytes` from the operating system's random source; false when it cannot.
using util::random_bytes;

}  // namespace halvenor::platform::updater::native::storage

namespace halvenor::platform::updater::native {

inline constexpr std::chrono::milliseconds lock_retry_interval{100};

// `storage::lock`, retried every `interval` while busy until `limit` has passed. Any other
// failure is returned at once. A limit of 0 makes exactly one attempt.
util::Result<storage::OperationLock> wait_lock(const storage::Path& directory, std::string_view name,
                                               std::chrono::nanoseconds limit,
                                               std::chrono::nanoseconds interval = lock_retry_interval);

// The desktop operation lock "operation.lock" in the update data directory, without waiting.
util::Result<storage::OperationLock> operation_lock();

}  // namespace halvenor::platform::updater::native
