#pragma once
// The activity log: "desktop.log" in the application log directory, one compact JSON object
// per line, rotated once to "desktop.log.1". Logging never fails an operation: every failure
// in here is silent and no caller's result depends on it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace halvenor::activity_log {

inline constexpr std::string_view kLogFile = "desktop.log";
inline constexpr std::string_view kPreviousLogFile = "desktop.log.1";
// What the writers of this account lock, beside the log: the log itself can be opened (and so
// locked) by any account that may read it, but this file only by its owner.
inline constexpr std::string_view kLockFile = "desktop.log.lock";
// The action of the line that says what stood at the lock's name in place of a private file
// of this account ("found"), and whether a fresh lock file took its place ("replaced").
inline constexpr std::string_view kLockFoundAction = "desktop.log.lock";
// The same for the log itself: a log with another name (a hard link) is set aside for a fresh
// one, since that name is somebody's file elsewhere.
inline constexpr std::string_view kLogFoundAction = kLogFile;
// Where this account's writers take turns to set aside what stands at the lock's name: a file
// in a folder beside the log that only this account may enter, so that no other account can
// hold their turn (any account that may read the log folder could lock the folder itself).
// Made when first needed.
inline constexpr std::string_view kTurnsFolder = "desktop.log.private";
inline constexpr std::string_view kTurnsFile = "set-aside.lock";
// The action of the line that says what stood at that folder's name in place of a folder only
// this account may enter, and whether it was moved aside for a fresh one.
inline constexpr std::string_view kTurnsFoundAction = kTurnsFolder;
inline constexpr std::uint64_t kRotateAboveBytes = 1024 * 1024;

struct LogOptions {
  // The current log is moved aside before a write once it is larger than this.
  std::uint64_t rotate_above = kRotateAboveBytes;
  // How long a write waits for another writer of this account (a process stuck inside its
  // write) before it appends without rotating.
  std::chrono::milliseconds lock_wait{1000};
  // Source of the "at" stamp.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
};

// Whole milliseconds between two monotonic instants (0 when `to` precedes `from`).
std::uint64_t whole_ms(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to);

// Appends one event (a JSON object) to the log in `directory`, setting its "at", "version"
// and "action". Writers are serialised, in this process and across this account's processes,
// so rotation and appends never interleave, and no other account can hold them up; whatever
// else stands at the lock's name, a file others could open included, is set aside (the name
// alone; a folder is moved beside it with its files) for a fresh private file and said once in
// the log, the writers taking turns for it in a folder only this account may enter. The log is never written through a symbolic link, nor cut back or appended to while
// it has another name (that name is set aside for a fresh log and said), a line that does not
// fit (a full disk, a file-size limit) leaves nothing of itself behind, and a line left
// unfinished by a writer that ended mid-write is cut off before the next is added.
void record_event(const std::filesystem::path& directory, std::string_view action,
                  nlohmann::json event, const LogOptions& options = {});

// Logs the outcome of one relayed page request. Without a log directory nothing is logged.
void record_request(const std::optional<std::filesystem::path>& log_directory,
                    std::string_view action, std::chrono::steady_clock::time_point start,
                    const util::Result<nlohmann::json>& outcome, const LogOptions& options = {});

}  // namespace halvenor::activity_log
