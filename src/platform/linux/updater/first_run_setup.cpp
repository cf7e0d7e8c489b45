#include "platform/linux/updater/first_run_setup.hpp"

#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/linux/update_installation/window_session.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/linux/updater/setup_status.hpp"
#include "platform/linux/updater/updater.hpp"
#include "sensor/sensor_lock.hpp"
#include "util/os_error.hpp"

namespace halvenor::platform::updater::native::installation {

namespace {

nlohmann::json version_value(const nlohmann::json& build) {
  return build.is_object() && build.contains("version") ? build["version"] : nlohmann::json(nullptr);
}

// The managed copy installed unless it is current, then started as the window.
util::Status install_and_reopen(const InstallOptions& options) {
  auto directory = options.directory();
  if (!directory) return directory.failure();
  auto current = installed_is_current(*directory, options.build, options.key, options.base_url);
  if (!current) return current.failure();
  if (!*current) {
    if (auto installed = bootstrap(std::cout, options); !installed) return installed;
  }
  if (auto session = remember_session(*directory, options.system.environment); !session) return session;
  return reopen(*directory, options.system);
}

// The whole setup under the sensor request lock. A setup that worked ends this copy, so the lock
// is closed for good before it is let go: a page request waiting for it would otherwise stage
// this download's sensor over the installed copy's, while the process exits under it.
util::Status run_setup(const shell::App& app, const InstallOptions& options) {
  auto lock = app.state<sensor::SensorLock>();
  if (!lock) return util::fail(std::string(setup_start_message));
  auto held = sensor::lock_sensor(*lock);
  if (!held) return util::fail(std::string(setup_start_message));
  util::Status outcome = install_and_reopen(options);
  if (outcome) lock->poison();
  return outcome;
}

void setup_thread(const shell::App& app, const InstallOptions& options) {
  const util::Status outcome = run_setup(app, options);
  if (outcome) {
    app.exit(0);
    return;
  }
  auto record = app.state<SetupStatus>();
  if (!record) return;
  auto guard = record->mutex.lock();
  if (guard.poisoned()) return;
  record->value = nlohmann::json{{"error", outcome.error() + std::string(setup_retry_suffix)},
                                 {"latest", version_value(options.build)},
                                 {"setup", true},
                                 {"state", std::string(state_error)}};
}

}  // namespace

util::Result<nlohmann::json> start_setup_with(const shell::App& app, const InstallOptions& options) {
  auto record = app.state<SetupStatus>();
  if (!record) return util::fail(std::string(setup_status_message));
  auto guard = record->mutex.lock();
  if (guard.poisoned()) return util::fail(std::string(setup_status_message));
  if (record->value && record->value->is_object() && record->value->value("state", "") == state_installing) {
    return *record->value;
  }
  record->value = nlohmann::json{
      {"latest", version_value(options.build)}, {"setup", true}, {"state", std::string(state_installing)}};
  try {
    std::thread(setup_thread, app, options).detach();
  } catch (const std::system_error& e) {
    record->value.reset();
    return util::fail(util::thread_spawn_failed_text(e.code().value()));
  }
  return *record->value;
}

util::Result<nlohmann::json> start_setup(const shell::App& app) { return start_setup_with(app, InstallOptions{}); }

}  // namespace halvenor::platform::updater::native::installation
