#pragma once
// "window.lock", held by the window process for its whole life while it updates itself, so
// that exactly one window process exists and the updater can tell whether one is open.
#include <chrono>
#include <functional>

#include "platform/linux/storage/storage.hpp"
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
};

shell::Plugin window_plugin_with(WindowPluginOptions options);

}  // namespace halvenor::platform::updater::native
