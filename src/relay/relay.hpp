#pragma once
// The road of a page request that the console does not answer itself: the sensor request
// lock, the desktop operation lock shared with the updater, the cached status while an
// update installs or restarts, the usage helper or a fresh sensor child, and the few
// replies the console finishes itself. Also the two smaller blocking steps of
// `sensor_request`: the update status and the dashboard.
//
// Every step blocks: run it on the pool for blocking work.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activity_log/activity_log.hpp"
#include "sensor/bridge.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "util/result.hpp"

namespace halvenor::relay {

inline constexpr std::string_view kLinuxRemoval = "Use the Linux installation procedure to remove Halvenor.";
inline constexpr std::string_view kInvalidGoogleAddress = "Invalid Google sign-in address.";
inline constexpr std::string_view kMissingConfigurationPath = "Missing configuration path.";
// A step that met an unexpected failure while holding a lock gives this instead of
// unwinding through the lock.
inline constexpr std::string_view kRelayFailed = "Sensor request task failed.";
inline constexpr std::string_view kUsageUnavailable = "The usage helper is unavailable.";
inline constexpr std::string_view kSensorLockUnavailable = "Sensor request lock unavailable.";

// Keys the console adds to a "status" answer.
inline constexpr std::string_view kStatusCachedKey = "status_cached";
inline constexpr std::string_view kDesktopUpdateKey = "desktop_update";

// What the steps call outside themselves. The defaults are the console's own; tests put
// stand-ins in their place.
struct Options {
  // The stable copy of the sensor that page requests run.
  std::function<util::Result<std::string>()> stable_binary;
  // The sensor shipped beside the console (the dashboard exchange runs it in place).
  std::function<util::Result<std::string>()> bundled_binary;
  sensor::BridgeOptions bridge;
  // The updater's public status (none when it has nothing to report), or one sentence.
  std::function<util::Result<std::optional<nlohmann::json>>(const shell::App&)> read_update_status;
  // The private update data directory that holds "operation.lock".
  std::function<util::Result<std::filesystem::path>()> update_directory;
  activity_log::LogOptions log;
  // Serving time of one local dashboard sign-in.
  std::chrono::milliseconds dashboard_sign_in_limit{60'000};

  Options();
};

// One relayed request, moved in by the command.
struct Relayed {
  nlohmann::json payload;                              // {"action": ..., ...}
  std::optional<std::uint64_t> expected_generation;    // "enrollment.preview" only
  std::optional<shell::ProgressChannel> progress;      // used by "desktop.trash" only
};

// The relay step: one JSON value or one sentence.
util::Result<nlohmann::json> relay(const shell::App& app, Relayed request, const Options& options = {});

// The update-status step: the updater's public status, null when it has none.
util::Result<nlohmann::json> update_status(const shell::App& app, const Options& options = {});

// The dashboard step: opens a dashboard origin in the browser; the managed local dashboard
// is signed in first through a one-shot hand-off on the loopback interface.
util::Status open_dashboard(const shell::App& app, const std::string& address, const Options& options = {});

}  // namespace halvenor::relay
