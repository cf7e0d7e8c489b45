/*
 * Runs one update check, from fetching the manifest to a staged update. It selects a release,
 * downloads and verifies the AppImage, writes it out as the candidate, tests that and records it
 * as pending. `State` carries the progress and is saved as the stages change, so a failure returns
 * with the last recorded stage in place. A check-only target stops once the release is known. A
 * cancel can take effect until `commit_install` succeeds; after that the rest runs through.
 */
#include "platform/update_download/check.hpp"

#include <algorithm>

#include "halvenor/build_identity.hpp"
#include "platform/update_download/download.hpp"
#include "platform/update_download/image_run.hpp"
#include "sensor/version_order.hpp"
#include "util/json_text.hpp"

namespace halvenor::platform::updater::native {
namespace {

using manual_update::ManualTask;
using nlohmann::json;

util::Failure failure(std::string_view text) { return util::fail(std::string(text)); }

std::uint64_t unix_now(const CheckOptions& options) {
  const std::int64_t now = options.clock();
  // A clock before 1970 counts as 0, since the cast alone would turn -1 into an enormous time.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Without a task there is nobody to cancel, so the answer is no.
bool cancel_asked(const ManualTask* task) { return task != nullptr && task->stage() == ManualTask::CancelAsked; }

// A failure to reach the release server starts or continues the unreachable streak; any
// other outcome ends it.
void record_reachability(State& state, const util::Result<std::string>& fetched, std::uint64_t now) {
  std::optional<std::uint64_t>& since = state.check_health.unreachable_since;
  if (!fetched && fetched.error() == unreachable_message) {
    // The earlier time wins: a streak begun at 500 stays at 500 when now is 800, but moves to 400
    // if the clock was set back to 400, so it never starts in the future.
    since = since ? std::min(*since, now) : now;
  } else {
    since.reset();
  }
}

ClientOptions with_abandon(ClientOptions client, const Abandon& abandon) {
  if (abandon) client.abandon = abandon;
  return client;
}

util::Result<std::string> installation_id_for(const CheckTarget& target, const storage::Path& directory,
                                              const CheckOptions& options) {
  if (!std::holds_alternative<CheckTarget::Automatic>(target.kind)) return std::string();
  // The lock lives until the function returns, so the id is read while it is held.
  util::Result<storage::OperationLock> lock =
      wait_lock(directory, storage::operation_lock_file, options.operation_lock_wait);
  if (!lock) return lock.failure();
  return storage::installation_id(directory);
}

// Whether the staged update should bring a window back: a running window holds "window.lock".
util::Result<bool> reopen_window(const storage::Path& directory, const State& state) {
  // Getting the lock proves that no window is running, and it is released again on return. The
  // answer of an update already staged is then kept, so staging a newer one does not lose it.
  util::Result<storage::OperationLock> probe = storage::lock(directory, storage::window_lock_file);
  if (probe) return state.pending ? state.pending->reopen_window : false;
  if (probe.error() == storage::busy_message) return true;
  return probe.failure();
}

}  // namespace

std::string CheckOptions::shipped_release_key() { return std::string(build::release_public_key); }

util::Status check(const CheckTarget& target, const storage::Path& directory, State& state,
                   const release::Release& installed, const std::shared_ptr<ManualTask>& task,
                   const CheckOptions& options) {
  ManualTask* const cancellable = task.get();
  const auto* automatic = std::get_if<CheckTarget::Automatic>(&target.kind);

  std::uint64_t now = unix_now(options);
  // An automatic check inside the interval succeeds without doing anything. An attempt time ahead
  // of the clock does not hold it back, and testing for that first keeps the unsigned subtraction
  // from wrapping.
  if (automatic && state.attempted_at && *state.attempted_at <= now &&
      now - *state.attempted_at < static_cast<std::uint64_t>(check_interval_seconds)) {
    return {};
  }
  // What a check that finds nothing beyond the staged update puts back.
  std::optional<State> staged;
  // Copied before the next lines change the state; a later copy would bring back the checking
  // stage.
  if (automatic && automatic->beyond_pending && state.pending) staged = state;
  state.attempted_at = now;
  if (auto saved = state.set(directory, state_checking); !saved) return saved;
  if (cancel_asked(cancellable)) return failure(cancelled_message);

  const std::string manifest_url = options.base_url + "/" + std::string(manifest_name);
  // Two layers of result: the outer one is empty when the task was cancelled, the inner one holds
  // the outcome of the fetch.
  std::optional<util::Result<std::string>> fetched = run_task<util::Result<std::string>>(
      cancellable, [&](const Abandon& abandon) {
        return fetch(manifest_url, options.manifest_limit, options.manifest_time_limit,
                     with_abandon(options.client, abandon));
      });
  if (!fetched) return failure(cancelled_message);
  // Done ahead of the failure return, so that a failed fetch counts as well.
  record_reachability(state, *fetched, now);
  if (!*fetched) return fetched->failure();

  std::optional<json> manifest = util::parse_json_text(**fetched);
  if (!manifest) return failure(invalid_manifest_message);
  fetched.reset();

  util::Result<std::string> installation_id = installation_id_for(target, directory, options);
  if (!installation_id) return installation_id.failure();

  // The clock is read again because the fetch may have taken a while.
  util::Result<std::optional<release::Release>> selected =
      selected_release(*manifest, installed, *installation_id, static_cast<std::int64_t>(unix_now(options)),
                       options.key, target, options.base_url);
  if (!selected) return selected.failure();
  if (staged && (!selected->has_value() ||
                 !sensor::newer_build((*selected)->version, staged->pending->release.version, (*selected)->build,
                                      staged->pending->release.build))) {
    // The staged update and all that was said of it stay; only this attempt is recorded.
    staged->attempted_at = state.attempted_at;
    // The copy predates the fetch, so the unreachable streak that this fetch ended has to be
    // carried over.
    staged->check_health = state.check_health;
    state = std::move(*staged);
    return save(directory, state);
  }
  if (!selected->has_value()) {
    state.latest = installed.version;
    return state.set(directory, state_idle);
  }
  const release::Release& offered = **selected;
  state.latest = offered.version;
  if (std::holds_alternative<CheckTarget::CheckOnly>(target.kind)) return state.set(directory, state_available);
  if (auto saved = state.set(directory, state_downloading); !saved) return saved;

  if (cancel_asked(cancellable)) return failure(cancelled_message);
  std::optional<std::chrono::steady_clock::time_point> last_save;
  const DownloadProgress progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    const auto at = std::chrono::steady_clock::now();
    // The first figure is saved at once. Later ones are dropped until the interval has passed,
    // which keeps a fast download from writing the state on every call.
    if (last_save && at - *last_save < options.progress_interval) return;
    state.downloaded_bytes = received;
    state.total_bytes = total;
    (void)save(directory, state);  // a missed progress save costs the page one figure, nothing more
    last_save = at;
  };
  std::optional<util::Result<DownloadFile>> downloaded = run_task<util::Result<DownloadFile>>(
      cancellable, [&](const Abandon& abandon) {
        return download(offered.url(options.base_url), directory, progress,
                        DownloadOptions{with_abandon(options.client, abandon), options.download_limit,
                                        options.download_time_limit});
      });
  if (!downloaded) return failure(cancelled_message);
  if (!*downloaded) {
    // The server did answer for the manifest, so losing it now is told as an unfinished download.
    if (downloaded->error() == unreachable_message) return failure(download_unfinished_message);
    return downloaded->failure();
  }
  const DownloadFile& image = **downloaded;

  if (auto verified = offered.verify_file(image.fd(), options.key); !verified) return verified;
  // The last point where a cancel can win, placed after verification and before the candidate is
  // written.
  if (cancellable != nullptr && !cancellable->commit_install()) return failure(cancelled_message);

  if (auto saved = state.set(directory, state_installing); !saved) return saved;
  const storage::Path candidate = candidate_path(directory, offered);
  // Copies from the descriptor that was just verified, not from a path opened again; `verify_file`
  // left it at its first byte.
  if (auto copied = storage::write_from(candidate, image.fd(), options.download_limit, true); !copied) {
    return copied;
  }
  if (auto checked = verify_runtime(candidate, offered, options.build_check_time_limit); !checked) return checked;

  util::Result<bool> reopen = reopen_window(directory, state);
  if (!reopen) return reopen.failure();
  // Set only once the candidate has been written and has passed its runtime check. A failure
  // before this leaves any earlier pending update in the state.
  state.pending = Pending{offered, installed, *reopen, std::holds_alternative<CheckTarget::Install>(target.kind)};
  return state.set(directory, state_installing);
}

}  // namespace halvenor::platform::updater::native
