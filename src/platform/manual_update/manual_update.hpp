#pragma once
// The registry of the page-started update run: at most one at a time, so a second check or
// install is refused while one runs, and a cancel request can reach the one that does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "util/poisonable_mutex.hpp"

namespace halvenor::platform::updater::manual_update {

// One page-started run as the registry and the run share it. Its stage moves from
// cancellable either to "cancellation asked" (by a cancel request) or to "installing" (by
// the run once its download is verified), never both and never back.
class ManualTask {
 public:
  enum Stage : std::uint8_t { Cancellable = 0, CancelAsked = 1, Installing = 2 };

  Stage stage() const { return static_cast<Stage>(stage_.load(std::memory_order_acquire)); }

  // Asks the run to stop unless it is installing; gives the stage found before the request.
  Stage request_cancel();
  // Commits the run to installing unless a cancellation was asked first; false then.
  bool commit_install();

  // Wakes a run that waits between its steps; a signal is never lost.
  void notify();
  // Waits until notified or until `limit` has passed; true when notified.
  bool wait_for(std::chrono::nanoseconds limit);

 private:
  std::atomic<std::uint8_t> stage_{Cancellable};
  std::mutex notify_mutex_;
  std::condition_variable notify_cv_;
  bool notified_ = false;
};

struct ManualUpdate {
  util::PoisonableMutex mutex;  // guards `running`; held only to register, look up or remove
  std::optional<std::shared_ptr<ManualTask>> running;
};

}  // namespace halvenor::platform::updater::manual_update
