#pragma once
// The one update check: whether a check is due, the rollout manifest, the release it
// selects, its AppImage downloaded and verified, the candidate image and its build check,
// and the staged update recorded in the update state. Each step saves the state name the
// page shows while it runs.
//
// The caller holds "updater.lock" for the whole check. A page-started check carries its
// `ManualTask`: a cancellation is honoured at fixed points until the downloaded image has
// verified, and never after.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/manual_update/manual_update.hpp"
#include "platform/release_client/release_client.hpp"
#include "platform/rollout/selection.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view cancelled_message = "The update was cancelled.";
inline constexpr std::string_view invalid_manifest_message = "The release manifest is invalid.";
inline constexpr std::string_view download_unfinished_message = "The update download did not finish.";
inline constexpr std::int64_t check_interval_seconds = 10'800;

// Where the releases are and how long each step may take. The defaults are the shipped
// deployment: the compiled-in base URL and release-signing key, the system's certificate store.
struct CheckOptions {
  std::string base_url = std::string(release::default_base_url());
  std::string key = shipped_release_key();  // standard Base64 of the key text
  ClientOptions client = {};
  std::uint64_t manifest_limit = native::manifest_limit;
  std::chrono::nanoseconds manifest_time_limit = document_time_limit;
  std::uint64_t download_limit = 1'073'741'824;
  std::chrono::nanoseconds download_time_limit = std::chrono::seconds(900);
  std::chrono::nanoseconds build_check_time_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds operation_lock_wait = std::chrono::seconds(180);
  std::chrono::nanoseconds progress_interval = std::chrono::seconds(1);
  // Unix seconds, negative before 1970.
  std::function<std::int64_t()> clock = clock_seconds;

  static std::string shipped_release_key();
};

// Runs `operation` raced against the task's notifier, which is looked at first, before and
// after: none when the task was notified, the operation then being abandoned where it
// stands. Without a task the operation simply runs.
template <class T>
std::optional<T> run_task(manual_update::ManualTask* task, const std::function<T(const Abandon&)>& operation) {
  if (task == nullptr) return operation(Abandon{});
  const Abandon notified = [task] { return task->wait_for(std::chrono::nanoseconds(0)); };
  if (notified()) return std::nullopt;
  T result = operation(notified);
  if (notified()) return std::nullopt;
  return result;
}

// The check for `target` against the installed release, changing and saving `state` in
// `directory`. Success says nothing of what was found: a present `pending` means an update is
// staged. On a failure the caller stores "error" with the sentence.
util::Status check(const CheckTarget& target, const storage::Path& directory, State& state,
                   const release::Release& installed,
                   const std::shared_ptr<manual_update::ManualTask>& task = nullptr,
                   const CheckOptions& options = {});

}  // namespace halvenor::platform::updater::native
