#pragma once
// The run of the update service: the automatic check, then, with an update staged, the swap
// of the managed AppImage while the window steps aside, the new image's sensor hand-off, the
// window's relaunch and the outcome recorded in the update state.
#include <chrono>
#include <functional>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/installation.hpp"
#include "platform/update_download/check.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view installed_changed_message =
    "The installed AppImage changed. Reinstall a verified release to repair it.";
inline constexpr std::string_view update_sensor_flag = "--update-sensor";

struct BackgroundOptions {
  CheckOptions check = {};
  installation::System system = {};
  std::chrono::nanoseconds operation_wait = std::chrono::seconds(180);
  std::chrono::nanoseconds relaunch_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds handoff_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds window_wait = std::chrono::seconds(120);
  std::chrono::nanoseconds sensor_time_limit = std::chrono::seconds(300);
  // Called once the window has stepped aside and the run holds "window.lock", before the image
  // is replaced. Tests end the process there, as a kill would; the console leaves it unset.
  std::function<void()> window_held;
};

// One run in `directory`. A failure after the state was read is also stored as "error".
util::Status background_run(const Path& directory, const BackgroundOptions& options = {});

}  // namespace halvenor::platform::updater::native
