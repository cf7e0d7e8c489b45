/*
 * Settles the race between a cancel request and the start of the installation: both try to move
 * the same atomic stage away from Cancellable, and only one can succeed. A mutex-guarded flag
 * carries the wake-up separately.
 */
#include "platform/manual_update/manual_update.hpp"

namespace halvenor::platform::updater::manual_update {

ManualTask::Stage ManualTask::request_cancel() {
  std::uint8_t expected = Cancellable;
  if (stage_.compare_exchange_strong(expected, CancelAsked, std::memory_order_acq_rel)) return Cancellable;
  // The failed exchange has written the stage it found into `expected`.
  return static_cast<Stage>(expected);
}

bool ManualTask::commit_install() {
  std::uint8_t expected = Cancellable;
  return stage_.compare_exchange_strong(expected, Installing, std::memory_order_acq_rel) ||
         expected == Installing;
}

void ManualTask::notify() {
  {
    std::lock_guard lock(notify_mutex_);
    notified_ = true;
  }
  notify_cv_.notify_all();
}

bool ManualTask::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(notify_mutex_);
  // The flag is never reset, so after one notification every later wait returns true at once.
  return notify_cv_.wait_for(lock, limit, [this] { return notified_; });
}

}  // namespace halvenor::platform::updater::manual_update
