#include "platform/linux/updater/manual_run.hpp"

#include <memory>

#include "platform/linux/update_installation/window_session.hpp"
#include "platform/linux/updater/image_swap.hpp"

namespace halvenor::platform::updater::native {

namespace {

using manual_update::ManualTask;

// Starts the update service for the staged update; a failed start is stored as the failure.
util::Result<nlohmann::json> hand_to_service(const Path& dir, const State& state,
                                             std::optional<storage::OperationLock>& updater_lock,
                                             const ManualOptions& options) {
  // After a failed run the service waits minutes before it restarts, and a start only joins
  // that wait; the user asked now. A run begun by that restart meanwhile finds "updater.lock"
  // held here, ends, and arms the wait again: so the service is stopped whatever it is doing,
  // before the lock goes, while no run of it can be at work.
  installation::stop_service(*updater_lock, options.system);
  // The service's run takes "updater.lock" itself.
  updater_lock.reset();
  auto started = installation::systemctl({"start", "--no-block", std::string(installation::service_unit)}, options.system);
  if (started) return state.public_status(options.check.clock());

  auto again = storage::lock(dir, storage::updater_lock_file);
  if (!again) return again.failure();
  updater_lock.emplace(std::move(again).value());
  auto reloaded = load(dir);
  if (!reloaded) return reloaded.failure();
  if (!reloaded->pending) return reloaded->public_status(options.check.clock());
  if (auto failed = reloaded->set(dir, state_error); !failed) return failed.failure();
  reloaded->error = started.error();
  if (auto saved = save(dir, *reloaded); !saved) return saved.failure();
  return reloaded->public_status(options.check.clock());
}

util::Result<nlohmann::json> run_registered(const std::shared_ptr<ManualTask>& task,
                                            const std::optional<std::string>& version, const ManualOptions& options) {
  auto directory = options.directory();
  if (!directory) return directory.failure();
  const Path& dir = *directory;
  auto taken = storage::lock(dir, storage::updater_lock_file);
  if (!taken) return taken.failure();
  std::optional<storage::OperationLock> updater_lock(std::move(taken).value());
  remove_temporaries(dir);

  auto state = load(dir);
  if (!state) return state.failure();
  if (state->pending) {
    // A swap that failed once the window had stepped aside is left alone by the update runs
    // while the window is open: asking from the page is what tries it again.
    const bool asked_again =
        state->failed_swap && (!version || *version == state->pending->release.version);
    if (!asked_again) return util::fail(std::string(pending_first_message));
    if (auto saved = installation::remember_session(dir, options.system.environment); !saved) return saved.failure();
    state->failed_swap.reset();
    state->pending->manual = true;
    if (auto installing = state->set(dir, state_installing); !installing) return installing.failure();
    return hand_to_service(dir, *state, updater_lock, options);
  }
  const std::string& key = options.check.key;
  auto installed = record_with_key(dir, key, options.check.base_url);
  if (!installed) return installed.failure();
  if (options.build != installed->build) return util::fail(std::string(reopen_installed_message));
  if (auto image = verified_image(dir / managed_image_name, *installed, key); !image) return image.failure();
  if (auto saved = installation::remember_session(dir, options.system.environment); !saved) return saved.failure();

  const CheckTarget target = version ? CheckTarget{CheckTarget::Install{*version}} : CheckTarget{CheckTarget::CheckOnly{}};
  const util::Status checked = check(target, dir, *state, *installed, task, options.check);

  // A cancellation wins over whatever the check found, even a finished check.
  if (task->stage() == ManualTask::CancelAsked) {
    state->latest = installed->version;
    if (auto idle = state->set(dir, state_idle); !idle) return idle.failure();
    return state->public_status(options.check.clock());
  }
  if (!checked) {
    state->state = std::string(state_error);
    state->error = checked.error();
    if (auto saved = save(dir, *state); !saved) return saved.failure();
    return state->public_status(options.check.clock());
  }
  if (!state->pending) return state->public_status(options.check.clock());
  return hand_to_service(dir, *state, updater_lock, options);
}

}  // namespace

util::Result<nlohmann::json> manual_run(manual_update::ManualUpdate& registry, std::optional<std::string> version,
                                        const ManualOptions& options) {
  auto task = std::make_shared<ManualTask>();
  {
    auto guard = registry.mutex.lock();
    if (guard.poisoned() || (registry.running && *registry.running)) {
      return util::fail(std::string(storage::busy_message));
    }
    registry.running = task;
  }
  // "updater.lock" is released inside, before the task leaves the registry.
  auto result = run_registered(task, version, options);
  {
    auto guard = registry.mutex.lock();
    if (!guard.poisoned()) registry.running.reset();
  }
  return result;
}

}  // namespace halvenor::platform::updater::native
