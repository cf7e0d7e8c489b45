#pragma once
// "window.lock", held by the window process for its whole life while it updates itself, so
// that exactly one window process exists and the updater can tell whether one is open.
#include <chrono>
#include <functional>
#include <string_view>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/installation.hpp"
#include "shell/plugin.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

struct WindowLock {
  explicit WindowLock(storage::OperationLock held) : lock(std::move(held)) {}
  storage::OperationLock lock;
};

// What the window plugin depends on, so it can be run against a private directory.
struct WindowPluginOptions {
  std::function<bool()> active;                             // self-update active here
  std::function<util::Result<storage::Path>()> directory;   // the update data directory
  std::chrono::nanoseconds lock_wait;                       // how long a busy lock is retried
  std::function<void()> on_busy;                            // still busy after the wait
  // Once the lock is held, before any window exists: whether this process runs another build
  // than the installed one (empty: never), and then, with the lock let go, what starts the
  // installed copy in its place and ends the process.
  std::function<bool(const storage::Path&)> superseded = {};
  std::function<void(const storage::Path&)> give_way = {};
  // How long a busy lock is retried on while an update run holds it for a swap.
  std::chrono::nanoseconds swap_wait = installation::service_time_limit;
};

// Takes "window.lock" for a window process. A lock still busy after `lock_wait` belongs to an
// open window, or to an update run that holds it while it swaps the image (and holds
// "relaunch.lock" all that time). A window is the one the user has; a run lets the lock go
// when it is done, so it is waited for, up to `swap_wait`. The last failure is returned.
util::Result<storage::OperationLock> take_window_lock(const storage::Path& directory, std::chrono::nanoseconds lock_wait,
                                                      std::chrono::nanoseconds swap_wait,
                                                      std::chrono::nanoseconds interval = lock_retry_interval);

// The setup's failure once `give_way` has returned, which only a stand-in for it does.
inline constexpr std::string_view gave_way_message = "This window gave way to the installed Halvenor.";

shell::Plugin window_plugin_with(WindowPluginOptions options);

}  // namespace halvenor::platform::updater::native
