/*
 * Runs the background side of a window. It saves the display session, asks systemd for the update
 * service when one is due, then polls the stored state until an update run wants the window gone.
 * It learns of that run through the stored state together with "handoff.lock".
 */
#include "platform/linux/updater/window_worker.hpp"

#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/linux/update_installation/window_session.hpp"
#include "platform/update_download/check.hpp"

namespace halvenor::platform::updater::native {

namespace {

// A marker whose status cannot be read counts as absent.
bool updates_disabled(const Path& directory) {
  std::error_code ec;
  return std::filesystem::exists(directory / installation::disabled_file, ec) && !ec;
}

bool manual_pending(const State& state) { return state.pending && state.pending->manual; }

}  // namespace

bool service_due(const Path& directory, std::int64_t now) {
  auto state = load(directory);
  // A manual update counts even while updates are disabled, so this test must stay ahead of the
  // marker's.
  if (state && manual_pending(*state)) return true;
  if (updates_disabled(directory)) return false;
  if (!state || state->pending || !state->attempted_at) return true;
  // The stored time is unsigned; beyond the signed maximum the cast below would make it negative.
  if (*state->attempted_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return true;
  const auto attempted = static_cast<std::int64_t>(*state->attempted_at);
  // A clock set back before the last attempt would otherwise hold off checks until it caught up.
  // Past the first test the difference cannot be negative.
  return now < attempted || now - attempted >= check_interval_seconds;
}

bool handoff_requested(const Path& directory, const State& state, std::string_view running_version) {
  if (updates_disabled(directory) && !manual_pending(state)) return false;
  if (state.state != state_installing || !state.pending) return false;
  // A window that already runs the pending version has nothing to make way for.
  if (state.pending->release.version == running_version) return false;
  // A free lock means no run waits; it is released again at once.
  auto probe = storage::lock(directory, storage::handoff_lock_file);
  if (probe) return false;
  // Only the busy message shows a waiting run; another lock failure leaves the window open.
  return probe.error() == storage::busy_message;
}

bool prepare_window(const Path& directory, const WorkerOptions& options) {
  if (!installation::remember_session(directory, options.system.environment)) return false;
  if (service_due(directory, options.clock())) {
    // The timer runs the service on its own schedule if this start fails.
    (void)installation::systemctl({"start", "--no-block", std::string(installation::service_unit)}, options.system);
  }
  return true;
}

void watch_handoff(const Path& directory, std::string_view running_version, const std::function<void()>& leave,
                   const WorkerOptions& options) {
  for (;;) {
    // A state that cannot be read is tried again after the pause, so a passing failure does not
    // end the watch.
    auto state = load(directory);
    if (state && handoff_requested(directory, *state, running_version)) {
      leave();
      return;
    }
    std::this_thread::sleep_for(options.poll);
  }
}

void window_worker(const util::Result<Path>& directory, std::string_view running_version,
                   const std::function<void()>& leave, const WorkerOptions& options) {
  if (!directory) return;
  if (!prepare_window(*directory, options)) return;
  watch_handoff(*directory, running_version, leave, options);
}

}  // namespace halvenor::platform::updater::native
