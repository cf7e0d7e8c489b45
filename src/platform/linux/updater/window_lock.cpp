/*
 * Takes the window lock in two phases: an ordinary wait, then further tries that go on only while
 * "relaunch.lock" is held. A failure other than the busy message ends either phase at once.
 */
#include "platform/linux/updater/window_lock.hpp"

#include <thread>

#include "platform/linux/update_installation/window_session.hpp"

namespace halvenor::platform::updater::native {

util::Result<storage::OperationLock> take_window_lock(const storage::Path& directory, std::chrono::nanoseconds lock_wait,
                                                      std::chrono::nanoseconds swap_wait,
                                                      std::chrono::nanoseconds interval) {
  auto lock = wait_lock(directory, storage::window_lock_file, lock_wait, interval);
  if (lock || lock.error() != storage::busy_message) return lock;
  // The swap wait starts counting here, on top of the first wait, and the steady clock keeps
  // changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + swap_wait;
  while (installation::relaunch_held(directory)) {
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(interval);
    lock = storage::lock(directory, storage::window_lock_file);
    if (lock || lock.error() != storage::busy_message) return lock;
  }
  // A run lets "window.lock" go before "relaunch.lock", so this try sees whether it has.
  return storage::lock(directory, storage::window_lock_file);
}

}  // namespace halvenor::platform::updater::native
