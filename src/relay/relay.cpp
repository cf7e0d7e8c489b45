#include "relay/relay.hpp"

#include <array>
#include <memory>
#include <utility>

#include "activity_log/removal_progress.hpp"
#include "links/links.hpp"
#include "platform/linux/storage/storage.hpp"
#include "platform/linux/updater/updater.hpp"
#include "relay/sensor_snapshot.hpp"
#include "sensor/enrollment_previews.hpp"
#include "sensor/executable.hpp"
#include "sensor/sensor_lock.hpp"
#include "simulation/simulation.hpp"
#include "usage/usage.hpp"

namespace halvenor::relay {

namespace storage = platform::updater::native::storage;
using nlohmann::json;

namespace {

constexpr std::string_view kStatus = "status";
constexpr std::string_view kUsageSummary = "usage.summary";
constexpr std::string_view kTrash = "desktop.trash";
constexpr std::string_view kGoogleStart = "google.start";
constexpr std::string_view kGuardrailsConfiguration = "guardrails.configuration";
constexpr std::string_view kSimulationPrefix = "simulation.";
constexpr std::string_view kLocksStage = "locks";
constexpr std::string_view kPending = "pending";
constexpr std::array<std::string_view, 3> kRemovalActions{"desktop.remove", "desktop.resume", "desktop.trash"};
// Actions that change how the sensor connects or sets itself up: the usage helper must not
// keep running an old configuration past them.
constexpr std::array<std::string_view, 6> kUsageStoppers{
    "free.connect", "google.connect", "api-key.connect", "enrollment.connect", "local-runtime.connect",
    "desktop.update.setup"};
// Update states during which the sensor cannot be asked and the last status stands in.
constexpr std::array<std::string_view, 2> kCachedStates{"installing", "restarting"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  for (auto item : list) {
    if (item == value) return true;
  }
  return false;
}

util::Result<std::optional<json>> no_status_on_failure(const Options& options, const shell::App& app) {
  auto s = options.read_update_status(app);
  if (!s) return std::optional<json>();
  return s;
}

bool string_member_is(const json& object, std::string_view key, std::string_view value) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool cached_state(const json& status) {
  if (!status.is_object()) return false;
  auto it = status.find("state");
  return it != status.end() && it->is_string() && one_of(it->get_ref<const std::string&>(), kCachedStates);
}

// The last good status standing in for the sensor while an update holds the operation
// lock; `refusal` (the lock's sentence) when there is nothing to stand in.
util::Result<json> cached_status(const shell::App& app, const Options& options, const std::string& refusal) {
  auto snapshot = app.state<SensorSnapshot>();
  if (!snapshot) return util::fail(refusal);
  auto guard = snapshot->mutex.lock();
  if (guard.poisoned() || !snapshot->value) return util::fail(refusal);
  auto update = no_status_on_failure(options, app);
  if (!update->has_value() || !cached_state(**update)) return util::fail(refusal);

  json desktop_update = **update;
  desktop_update[kStatusCachedKey] = true;  // where the page looks for it
  json answer = *snapshot->value;
  answer[kStatusCachedKey] = true;
  answer[kDesktopUpdateKey] = std::move(desktop_update);
  return answer;
}

void clear_snapshot(const shell::App& app) {
  auto snapshot = app.state<SensorSnapshot>();
  if (!snapshot) return;
  auto guard = snapshot->mutex.lock();
  if (!guard.poisoned()) snapshot->value.reset();
}

// Remembers a good status and adds the updater's status to it. Data that is neither an
// object nor null cannot carry the added key: it goes back unchanged and is not kept.
json finish_status(const shell::App& app, const Options& options, json data) {
  if (!data.is_object() && !data.is_null()) return data;
  if (auto snapshot = app.state<SensorSnapshot>()) {
    auto guard = snapshot->mutex.lock();
    if (!guard.poisoned()) snapshot->value = data;
  }
  auto update = no_status_on_failure(options, app);
  if (update->has_value()) data[kDesktopUpdateKey] = std::move(**update);
  return data;
}

util::Result<json> finish_reply(const shell::App& app, const Options& options, std::string_view action, json data) {
  if (action == kGoogleStart) {
    if (!string_member_is(data, "status", kPending)) return data;
    auto uri = data.find("verification_uri");
    if (uri == data.end() || !uri->is_string()) return util::fail(std::string(kInvalidGoogleAddress));
    if (auto opened = links::open_google(uri->get_ref<const std::string&>()); !opened) return opened.failure();
    return data;
  }
  if (action == kGuardrailsConfiguration) {
    const json* path = nullptr;
    if (data.is_object()) {
      auto it = data.find("path");
      if (it != data.end() && it->is_string()) path = &*it;
    }
    if (path == nullptr) return util::fail(std::string(kMissingConfigurationPath));
    if (auto shown = links::show_configuration(path->get_ref<const std::string&>()); !shown) return shown.failure();
    return json::object();
  }
  if (action == kStatus) return finish_status(app, options, std::move(data));
  return data;
}

// Steps after the sensor request lock is held, up to the sensor's answer. Everything that
// could throw happens in here, inside the caller's guard against unwinding through a lock.
util::Result<json> relay_locked(const shell::App& app, const Options& options, std::string_view action,
                                json payload, sensor::PreviewWatch watch,
                                std::optional<removal_progress::Progress>& progress) {
  if (progress) progress->stage(kLocksStage);
  if (one_of(action, kRemovalActions)) return util::fail(std::string(kLinuxRemoval));

  std::optional<storage::OperationLock> operation;
  {
    auto directory = options.update_directory();
    auto taken = directory ? storage::lock(*directory, storage::operation_lock_file)
                           : util::Result<storage::OperationLock>(directory.failure());
    if (!taken) {
      if (action != kStatus) return taken.failure();
      return cached_status(app, options, taken.error());
    }
    operation.emplace(std::move(*taken));
  }

  if (watch.cancelled()) return util::fail(std::string(sensor::kPreviewCancelled));

  auto usage = app.state<usage::Usage>();
  if (one_of(action, kUsageStoppers) && usage) usage::shutdown(*usage);
  if (action == kUsageSummary) {
    if (!usage) return util::fail(std::string(kUsageUnavailable));
    return usage::request(*usage, options.stable_binary, payload);
  }

  if (action != kStatus) clear_snapshot(app);
  auto program = options.stable_binary();
  if (!program) return program.failure();
  auto data = sensor::bridge_pending(*program, std::move(payload), watch, options.bridge);
  if (!data) return data;
  return finish_reply(app, options, action, std::move(*data));
  // `operation` is released here, before the caller lets go of the sensor request lock.
}

}  // namespace

Options::Options()
    : stable_binary([] { return sensor::stable_binary(); }),
      bundled_binary([]() -> util::Result<std::string> {
        auto found = sensor::find_bundled_binary();
        if (!found) return found.failure();
        return found->string();
      }),
      read_update_status([](const shell::App& app) { return platform::updater::native::read_status(app); }),
      update_directory([] { return storage::directory(); }) {}

util::Result<json> relay(const shell::App& app, Relayed request, const Options& options) {
  std::string action;
  if (auto it = request.payload.find("action"); it != request.payload.end() && it->is_string()) {
    action = it->get<std::string>();
  }

  // Declared before the locks so that it outlives them: its open stage ends as "failed"
  // only after both locks are released.
  std::optional<removal_progress::Progress> progress;
  if (action == kTrash) {
    auto log_directory = app.paths().log_dir();
    std::optional<std::filesystem::path> directory;
    if (log_directory) directory = *log_directory;
    auto channel = request.progress ? std::make_shared<shell::ProgressChannel>(std::move(*request.progress))
                                    : std::shared_ptr<shell::ProgressChannel>();
    removal_progress::Send send;
    if (channel) send = [channel](const json& event) { channel->send(event); };
    progress.emplace(std::move(directory), std::move(send), options.log);
  }
  request.progress.reset();

  if (action.starts_with(kSimulationPrefix)) return simulation::request(action);

  auto previews = app.state<sensor::EnrollmentPreviews>();
  sensor::PreviewWatch watch;
  if (request.expected_generation) {
    if (!previews || previews->current() != *request.expected_generation) {
      return util::fail(std::string(sensor::kPreviewCancelled));
    }
    watch = sensor::PreviewWatch{previews.get(), *request.expected_generation};
  }

  auto gate = app.state<sensor::SensorLock>();
  if (!gate) return util::fail(std::string(kSensorLockUnavailable));
  auto held = sensor::lock_sensor(*gate, watch);
  if (!held) return held.failure();

  // No exception may leave while the sensor request lock is held: it would poison the lock
  // for the rest of the process.
  try {
    return relay_locked(app, options, action, std::move(request.payload), watch, progress);
  } catch (...) {
    return util::fail(std::string(kRelayFailed));
  }
}

util::Result<json> update_status(const shell::App& app, const Options& options) {
  auto read = options.read_update_status(app);
  if (!read) return read.failure();
  if (!read->has_value()) return json(nullptr);
  json status = std::move(**read);

  if (string_member_is(status, "state", "updated")) {
    // Touching both locks lets an update that has just finished see that the console is
    // still in step with it; nothing here may delay or fail the answer.
    if (auto gate = app.state<sensor::SensorLock>()) {
      if (auto held = gate->try_lock(); held && !held->poisoned()) {
        try {
          if (auto directory = options.update_directory()) {
            auto operation = storage::lock(*directory, storage::operation_lock_file);
            (void)operation;
          }
        } catch (...) {
        }
      }
    }
  }
  return status;
}

}  // namespace halvenor::relay
