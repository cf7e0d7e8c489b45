#pragma once
// The updater's one persistent record, kept in "desktop-update.json" of the update data
// directory, and its public form that the page and the desktop shell read.
//
// Every update run, in whichever process, reads the record, changes it and saves it. Runs are
// kept apart by "updater.lock", not by this type: a `State` is a plain value owned by one
// caller at a time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/linux/storage/storage.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::update_check {

// Reachability of the release server: the Unix seconds of the first failed check of the
// current run of failures to reach it.
struct CheckHealth {
  std::optional<std::uint64_t> unreachable_since;
  friend bool operator==(const CheckHealth&, const CheckHealth&) = default;
};

}  // namespace halvenor::platform::updater::update_check

namespace halvenor::platform::updater::native {

using storage::Path;

inline constexpr std::string_view state_file = "desktop-update.json";

// State names.
inline constexpr std::string_view state_checking = "checking";
inline constexpr std::string_view state_available = "available";
inline constexpr std::string_view state_idle = "idle";
inline constexpr std::string_view state_downloading = "downloading";
inline constexpr std::string_view state_installing = "installing";
inline constexpr std::string_view state_restarting = "restarting";
inline constexpr std::string_view state_updated = "updated";
inline constexpr std::string_view state_error = "error";

inline constexpr std::string_view read_state_message = "Cannot read update state.";
inline constexpr std::string_view invalid_state_message = "Cannot read saved update state.";
inline constexpr std::string_view encode_state_message = "Cannot encode update state.";
inline constexpr std::string_view interrupted_message =
    "The previous update was interrupted. Check for updates to try again.";
// Compared byte for byte: the page treats this failure differently while it is recent.
inline constexpr std::string_view unreachable_message = "Cannot check the release server. The current app was kept.";
inline constexpr std::int64_t unreachable_warning_seconds = 86'400;

// The staged update waiting for the swap.
struct Pending {
  release::Release release;
  release::Release previous;
  bool reopen_window = false;
  bool manual = false;
  friend bool operator==(const Pending&, const Pending&) = default;
};

// A swap that failed after the window had stepped aside for it. While the release and the
// managed image are still these and the user has not asked again, the same swap can only fail
// the same way, so update runs leave an open window alone.
struct FailedSwap {
  std::string release;  // the "sha256" of the release that was to be put in place
  std::string image;    // the managed image it was to replace, as the file system knew it
  std::string error;    // the failure, which stays what the page shows
  friend bool operator==(const FailedSwap&, const FailedSwap&) = default;
};

struct State {
  std::string state;
  std::string latest;
  std::optional<std::string> error;
  std::optional<std::uint64_t> attempted_at;
  update_check::CheckHealth check_health;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<Pending> pending;
  // Written after every other key and only when present; read from the object form alone. A
  // member that is not such a record is dropped rather than failing the file, so that the file
  // of another build always loads.
  std::optional<FailedSwap> failed_swap;

  // Moves to the named step: clears the error and the byte counts, keeps the rest, saves.
  util::Status set(const Path& directory, std::string_view name);

  // The public update status at `now` (Unix seconds, negative when the clock reads earlier
  // than 1970).
  nlohmann::json public_status(std::int64_t now) const;

  friend bool operator==(const State&, const State&) = default;
};

// The file's text: one compact object with every key in declared order, absent values null.
util::Result<std::string> encode(const State& state);
// A parsed file converted strictly; missing keys take their defaults, unknown keys are ignored.
util::Result<State> decode(const nlohmann::json& value);

// The stored state; the default state when the file is absent.
util::Result<State> load(const Path& directory);
util::Status save(const Path& directory, const State& state);

// The public status of a process in which self-update is active, read from `directory`. When no
// updater run holds "updater.lock", a run that ended abnormally in "checking", "downloading" or
// "installing" without a pending update is recorded as interrupted first; while a run holds
// the lock the state is shown as it is.
util::Result<nlohmann::json> active_status(const Path& directory, std::int64_t now);

// Whole Unix seconds of `at`, rounded down, so negative before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at);
// Unix seconds of the system clock, negative before 1970 (a test build's clock may run ahead:
// identity/seams.hpp).
std::int64_t clock_seconds();
// Unix seconds of the system clock (or of `seconds`), 0 when earlier than 1970.
std::uint64_t timestamp(std::int64_t seconds = clock_seconds());

}  // namespace halvenor::platform::updater::native
