#pragma once
// The updater's side of a window process: it starts the update service when a check is due or
// an update waits, and watches once a second whether an update run asks the window to go.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/installation.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

struct WorkerOptions {
  installation::System system = {};
  std::function<std::int64_t()> clock = clock_seconds;
  std::chrono::nanoseconds poll = std::chrono::seconds(1);
};

// Whether this window should start the update service now: a page-started update waits, or,
// unless automatic updates are off, the state is unreadable, an update waits or no check
// began in the last 10,799 seconds.
bool service_due(const Path& directory, std::int64_t now);

// An update run of another version holds "handoff.lock" and waits for this window to go.
bool handoff_requested(const Path& directory, const State& state, std::string_view running_version);

// Saves the display session and starts the update service when due; false when the session
// could not be saved, which ends the worker.
bool prepare_window(const Path& directory, const WorkerOptions& options);

// Returns only once a hand-off was requested, after calling `leave`.
void watch_handoff(const Path& directory, std::string_view running_version, const std::function<void()>& leave,
                   const WorkerOptions& options);

// The whole worker: every failure is silent.
void window_worker(const util::Result<Path>& directory, std::string_view running_version,
                   const std::function<void()>& leave, const WorkerOptions& options = {});

}  // namespace halvenor::platform::updater::native
