#include "platform/linux/updater/background_run.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/linux/update_installation/window_session.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/linux/updater/image_swap.hpp"
#include "platform/update_download/image_run.hpp"

namespace halvenor::platform::updater::native {

namespace {

bool updates_disabled(const Path& directory) {
  std::error_code ec;
  return std::filesystem::exists(directory / installation::disabled_file, ec) && !ec;
}

class Run {
 public:
  Run(const Path& directory, State state, const BackgroundOptions& options)
      : dir_(directory), state_(std::move(state)), options_(options), key_(options.check.key),
        base_(options.check.base_url) {}

  util::Status run() {
    const bool manual = state_.pending && state_.pending->manual;
    const bool disabled = updates_disabled(dir_);
    if (disabled && !manual) return {};
    // A page-started update goes in as the user asked, without a check. Once its swap has
    // failed with the window stepped aside, though, it is left alone while the window is open,
    // until the user asks again: a newer release is still looked for, and only one replaces it.
    const bool look_beyond = manual && state_.failed_swap && !disabled;

    auto installed = record_with_key(dir_, key_, base_);
    if (!installed) return fail(installed.error());
    if (verified_image(dir_ / managed_image_name, *installed, key_)) {
      if (!manual || look_beyond) {
        const CheckTarget target{CheckTarget::Automatic{.beyond_pending = look_beyond}};
        const util::Status checked = check(target, dir_, state_, *installed, nullptr, options_.check);
        if (!state_.pending) return checked ? util::Status{} : fail(checked.error());
      }
    } else if (!state_.pending) {
      return fail(std::string(installed_changed_message));
    }
    // An earlier run may have swapped the image already; the pending update says what is left.
    const Pending pending = *state_.pending;

    // An open window's sensor request holds "operation.lock" until the sensor has answered.
    // The window is asked to go only once the run holds it: stepping aside in the middle of a
    // request would cut the user's sensor work short, and from here on the window can start
    // none, so nothing holds up its exit.
    auto operation = wait_lock(dir_, storage::operation_lock_file, options_.operation_wait);
    if (!operation) return fail(operation.error());
    operation_.emplace(std::move(operation).value());

    auto replacement = verify_replacement(dir_, pending, key_, base_);
    if (!replacement) {
      if (pending.manual) drop_unusable_candidate(pending);
      return fail(replacement.error());
    }
    // Without the managed image the swap is done already: no window has to go.
    if (replacement->managed) {
      if (repeats_failed_swap(replacement->release, *replacement->managed)) return keep_failure_shown();
      if (auto kept = retain_previous(dir_, *replacement->managed); !kept) return fail(kept.error());
      note_open_window();
      if (auto installing = state_.set(dir_, state_installing); !installing) return fail(installing.error());
      // Held before the window is asked to go and until this run has let "window.lock" go: a
      // console started meanwhile finds "window.lock" busy and learns from this that no window
      // holds it, so it waits for this run instead of stepping aside for a window.
      auto relaunch = wait_lock(dir_, storage::relaunch_lock_file, options_.relaunch_wait);
      if (!relaunch) return fail(relaunch.error());
      relaunch_.emplace(std::move(relaunch).value());
      auto handoff = wait_lock(dir_, storage::handoff_lock_file, options_.handoff_wait);
      if (!handoff) return fail(handoff.error());
      handoff_.emplace(std::move(handoff).value());
      replacement->managed.reset();
      // A busy first try means a window is open, even one opened after "installing" was saved.
      // The flag is saved before the window is waited for: a run killed once it has gone leaves
      // only the saved state to the run that resumes the update.
      auto window = storage::lock(dir_, storage::window_lock_file);
      if (!window && window.error() == storage::busy_message) {
        window_asked_ = true;
        if (!state_.pending->reopen_window) {
          state_.pending->reopen_window = true;
          if (auto noted = save(dir_, state_); !noted) return fail(noted.error());
        }
        window = wait_lock(dir_, storage::window_lock_file, options_.window_wait);
      }
      if (!window) return fail(window.error());
      window_.emplace(std::move(window).value());
      // A window that a console started just before this run held the locks comes up only after
      // the swap, as the build that goes: it gives way, and the note of its start must not
      // stop it from starting the installed copy in its place.
      installation::image_replacing(dir_);
      stepped_aside_ = window_asked_;
      if (options_.window_held) options_.window_held();
    }
    // A window open for this update has stepped aside by now: for this run, or for the earlier
    // run that replaced the image.
    window_away_ = true;

    if (auto replaced = replace_image(dir_, pending, key_, base_); !replaced) return fail(replaced.error());
    handoff_.reset();
    operation_.reset();
    if (auto restarting = state_.set(dir_, state_restarting); !restarting) return fail(restarting.error());
    if (auto handed = run_image(dir_ / managed_image_name, update_sensor_flag, options_.sensor_time_limit); !handed) {
      return fail(handed.error());
    }
    let_window_go();
    // A failed relaunch is not tried again within this run, since the window it started may
    // still be coming up; the flag stays for the run that resumes the update.
    if (state_.pending->reopen_window) {
      if (auto reopened = relaunch(); !reopened) return fail(reopened.error());
    }
    state_.latest = pending.release.version;
    state_.pending.reset();
    state_.failed_swap.reset();
    if (auto done = state_.set(dir_, pending.manual ? state_updated : state_idle); !done) return fail(done.error());
    cleanup(dir_);
    return {};
  }

 private:
  // A page-started update whose candidate is gone or no longer verifies would otherwise stay
  // pending for ever: the page refuses to check while it waits and the run skips the check.
  void drop_unusable_candidate(const Pending& pending) {
    auto next = pending.release.revalidate(key_, base_);
    auto previous = pending.previous.revalidate(key_, base_);
    if (!next || !previous) return;
    if (!verified_image(dir_ / managed_image_name, *previous, key_)) return;
    const Path candidate = candidate_path(dir_, *next);
    if (verified_image(candidate, *next, key_)) return;
    state_.pending.reset();
    if (storage::reject_links(candidate)) {
      std::error_code ignored;
      std::filesystem::remove(candidate, ignored);
    }
  }

  // A window open now, even one opened after the update was staged, steps aside for the swap
  // and must be brought back, by this run or by the one that resumes after it. The flag is
  // saved with "installing", before any window can leave: none leaves before "handoff.lock"
  // is held.
  void note_open_window() {
    if (window_open()) {
      state_.pending->reopen_window = true;
      window_asked_ = true;
    }
  }

  bool window_open() const {
    auto probe = storage::lock(dir_, storage::window_lock_file);
    return !probe && probe.error() == storage::busy_message;
  }

  // The swap of this release over this very image failed once the window had stepped aside for
  // it: it can only fail the same way again. An open window is left alone until the release or
  // the image has changed, or the user asks from the page (which clears the record).
  bool repeats_failed_swap(const release::Release& release, const storage::File& managed) const {
    const std::optional<FailedSwap>& failed = state_.failed_swap;
    if (!failed || failed->release != release.sha256 || failed->image != image_identity(managed)) return false;
    return window_open();
  }

  // Nothing was tried: the failure stays what the page shows, and the run ends without one of
  // its own, so that the service is not started again for it.
  util::Status keep_failure_shown() {
    state_.state = std::string(state_error);
    state_.error = state_.failed_swap->error;
    return save(dir_, state_);
  }

  // "window.lock" first: a console that waits for this run sees it free once "relaunch.lock" is.
  void let_window_go() {
    window_.reset();
    relaunch_.reset();
  }

  // Brings the window back once; its flag goes when that worked, so that no later run starts
  // another for the same window.
  util::Status relaunch() {
    relaunch_tried_ = true;
    util::Status reopened = installation::reopen(dir_, options_.system);
    if (reopened && state_.pending) state_.pending->reopen_window = false;
    return reopened;
  }

  util::Status fail(const std::string& message) {
    handoff_.reset();
    operation_.reset();
    let_window_go();
    state_.state = std::string(state_error);
    state_.error = message;
    if (stepped_aside_ && state_.pending) {
      state_.failed_swap = FailedSwap{state_.pending->release.sha256, image_identity(dir_ / managed_image_name), message};
    }
    (void)save(dir_, state_);
    // Whatever went wrong, a window that stepped aside for this update comes back: the new
    // build when the image was replaced, the kept one when it was not.
    if (window_away_ && state_.pending && state_.pending->reopen_window && !relaunch_tried_) {
      if (relaunch()) (void)save(dir_, state_);
    }
    return util::fail(message);
  }

  const Path& dir_;
  State state_;
  const BackgroundOptions& options_;
  const std::string& key_;
  const std::string& base_;
  std::optional<storage::OperationLock> operation_;
  std::optional<storage::OperationLock> handoff_;
  std::optional<storage::OperationLock> window_;
  std::optional<storage::OperationLock> relaunch_;
  bool window_away_ = false;
  // A window was open when the run came to the swap, so it was asked to step aside ...
  bool window_asked_ = false;
  // ... and it has, for this run holds "window.lock".
  bool stepped_aside_ = false;
  bool relaunch_tried_ = false;
};

}  // namespace

util::Status background_run(const Path& directory, const BackgroundOptions& options) {
  auto updater_lock = storage::lock(directory, storage::updater_lock_file);
  if (!updater_lock) return updater_lock.failure();
  remove_temporaries(directory);
  auto state = load(directory);
  if (!state) return state.failure();
  Run run(directory, std::move(state).value(), options);
  return run.run();
}

}  // namespace halvenor::platform::updater::native
