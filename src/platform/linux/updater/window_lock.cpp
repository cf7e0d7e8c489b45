#include "platform/linux/updater/window_lock.hpp"

#include <thread>

namespace halvenor::platform::updater::native {

namespace {

// Tried and let go at once: a run that takes it next only retries a little later.
bool relaunch_busy(const storage::Path& directory) {
  auto probe = storage::lock(directory, storage::relaunch_lock_file);
  return !probe && probe.error() == storage::busy_message;
}

}  // namespace

util::Result<storage::OperationLock> take_window_lock(const storage::Path& directory, std::chrono::nanoseconds lock_wait,
                                                      std::chrono::nanoseconds swap_wait,
                                                      std::chrono::nanoseconds interval) {
  auto lock = wait_lock(directory, storage::window_lock_file, lock_wait, interval);
  if (lock || lock.error() != storage::busy_message) return lock;
  const auto deadline = std::chrono::steady_clock::now() + swap_wait;
  while (relaunch_busy(directory)) {
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(interval);
    lock = storage::lock(directory, storage::window_lock_file);
    if (lock || lock.error() != storage::busy_message) return lock;
  }
  // A run lets "window.lock" go before "relaunch.lock", so this try sees whether it has.
  return storage::lock(directory, storage::window_lock_file);
}

}  // namespace halvenor::platform::updater::native
