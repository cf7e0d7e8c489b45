/*
 * Sorts a console process into its updating role and answers the page's update requests.
 * early_command serves the flags that need no window and yields an exit status, while Mode decides
 * how initialize proceeds in a window process. The plugin's setup takes the window lock and turns
 * away a second or outdated window. Page requests run through read_status, manual and cancel,
 * which look up shared records in the app's managed state: SetupStatus, put there by the plugin,
 * and ManualUpdate, whose mutex cancel holds while it reads the running task.
 */
#include "platform/linux/updater/updater.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <ostream>
#include <vector>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/installation.hpp"
#include "platform/linux/updater/background_run.hpp"
#include "platform/linux/updater/image_swap.hpp"
#include "platform/linux/updater/manual_run.hpp"
#include "platform/linux/updater/self_install.hpp"
#include "platform/linux/updater/sensor_finish.hpp"
#include "platform/linux/update_installation/window_session.hpp"
#include "util/os_error.hpp"
#include "platform/linux/updater/window_worker.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/linux/updater/setup_status.hpp"
#include "platform/linux/updater/window_build.hpp"
#include "platform/linux/updater/window_lock.hpp"
#include "platform/manual_update/manual_update.hpp"

namespace halvenor::platform::updater {

namespace {

// A missing argument and an empty one both give an empty view; has_first_argument tells them
// apart. The view points into the argument array and copies nothing.
std::string_view first_argument(Args args) {
  if (args.size() < 2 || args[1] == nullptr) return {};
  return args[1];
}

bool has_first_argument(Args args) { return args.size() >= 2 && args[1] != nullptr; }

}  // namespace

// Only the argument right after the program path counts: "--finish-update" there gives
// FinishUpdate, but behind another argument it gives Normal.
Mode Mode::from_args(Args args) {
  if (!has_first_argument(args)) return Normal;
  const std::string_view first = first_argument(args);
  if (first == background_update_flag) return BackgroundUpdate;
  if (first == finish_update_flag) return FinishUpdate;
  return Normal;
}

}  // namespace halvenor::platform::updater

namespace halvenor::platform::updater::native {

namespace {

constexpr std::string_view protocol_flag = "--update-protocol";
constexpr std::string_view build_info_flag = "--update-build-info";
constexpr std::string_view install_flag = "--install-updates";
constexpr std::string_view disable_flag = "--disable-updates";

constexpr std::string_view updater_protocol = "1";

constexpr std::chrono::seconds window_lock_wait{1};

bool setup_needed() { return installation::needed(); }

nlohmann::json unavailable_status() {
  return nlohmann::json{{"error", unavailable_message}, {"latest", ""}, {"state", "unavailable"}};
}

util::Status install_updates(std::ostream& out) { return installation::bootstrap(out); }

util::Status background_update() {
  auto directory = storage::directory();
  if (!directory) return directory.failure();
  return background_run(*directory);
}

}  // namespace

bool published_build() { return published(current_build()); }

// Gives nothing for "--finish-update", which is no command here but a window mode read by
// Mode::from_args. An unknown flag returns before anything is written or flushed.
std::optional<int> early_command(Args args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || args[1] == nullptr) return std::nullopt;
  const std::string_view flag = args[1];

  // A fresh Status counts as success, so the two flags that only print end with 0 without setting
  // it.
  util::Status outcome;
  if (flag == protocol_flag) {
    out << updater_protocol << '\n';
  } else if (flag == build_info_flag) {
    // Printed again through the JSON writer: compact, keys sorted, "null" when unreadable.
    const nlohmann::json identity = current_build();
    // The replace handler substitutes invalid UTF-8 in the identity, where the default handler
    // would throw.
    out << identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else if (flag == install_flag) {
    outcome = install_updates(out);
  } else if (flag == disable_flag) {
    outcome = installation::disable(out);
  } else if (flag == background_update_flag) {
    outcome = background_update();
  } else if (flag == update_sensor_flag) {
    outcome = finish_sensor();
  } else {
    return std::nullopt;
  }
  out.flush();
  if (!outcome) {
    err << outcome.error() << '\n';
    err.flush();
    return 1;
  }
  return 0;
}

std::optional<int> early_command(Args args) { return early_command(args, std::cout, std::cerr); }

// Supplies the real hooks. The busy and give-way hooks leave through _exit, which runs no
// destructors or exit handlers, so their callers do not continue; swap_wait keeps its own default.
shell::Plugin window_plugin() {
  return window_plugin_with(WindowPluginOptions{
      .active = [] { return enabled(); },
      .directory = [] { return storage::directory(); },
      .lock_wait = window_lock_wait,
      .on_busy = [] { ::_exit(0); },
      .superseded = [](const storage::Path& directory) {
        return superseded(directory, current_build(), shipped_key(), release::default_base_url());
      },
      .give_way = [](const storage::Path& directory) {
        // No window exists yet, so nothing else needs to end: the process goes as a second
        // window does, and says why only when the installed copy could not be started.
        const util::Status started = start_installed_copy(directory);
        if (!started) std::cerr << started.error() << std::endl;
        ::_exit(started ? 0 : 1);
      },
  });
}

// Setup runs in a fixed order: register the status, take the lock, test for a replaced image,
// announce the window, then store the lock. Announcing before the lock is held would report a
// window that may still have to step aside.
shell::Plugin window_plugin_with(WindowPluginOptions options) {
  shell::Plugin plugin;
  plugin.name = std::string(window_plugin_name);
  plugin.setup = [options = std::move(options)](const shell::App& app) -> util::Status {
    // Comes before the active check so that a process that does not update itself has the record
    // too.
    app.manage(std::make_shared<installation::SetupStatus>());
    if (!options.active()) return {};
    auto directory = options.directory();
    if (!directory) return directory.failure();
    auto lock = take_window_lock(*directory, options.lock_wait, options.swap_wait);
    if (!lock) {
      // Another window process holds the lock: this one steps aside without a word.
      if (lock.error() == storage::busy_message) options.on_busy();
      // Reached for every other lock failure, and also after on_busy if that hook returns.
      return lock.failure();
    }
    storage::OperationLock held = std::move(lock).value();
    // A process that started from the image an update has replaced since runs the old build:
    // it shows no window and stages no sensor. The lock goes first, so that the installed copy
    // started in its place can take it.
    if (options.superseded && options.superseded(*directory)) {
      { const storage::OperationLock released = std::move(held); }
      if (options.give_way) options.give_way(*directory);
      // Reached only when give_way is empty or returns; the failure then stops setup, as the lock
      // is already gone.
      return util::fail(std::string(gave_way_message));
    }
    // This is the window now: a copy started for the user meanwhile finds it and ends, and no
    // other starter need wait for that copy any longer.
    installation::window_is_up(*directory);
    // Ownership moves to the app's managed state, since a local lock would be released when setup
    // returns.
    app.manage(std::make_shared<WindowLock>(std::move(held)));
    return {};
  };
  return plugin;
}

namespace {

// Gives an empty string when the identity is no object or its version is missing or not a string,
// so that get never throws on a wrong type.
std::string running_version() {
  const nlohmann::json build = current_build();
  if (build.is_object()) {
    auto version = build.find("version");
    if (version != build.end() && version->is_string()) return version->get<std::string>();
  }
  return {};
}

// The detached thread owns a copy of app, because the caller's reference may end before the worker
// does. The exit callback refers to that copy. The directory is looked up on the new thread and
// handed over as a result, failure included.
void start_window_worker(const shell::App& app) {
  try {
    std::thread([app] {
      window_worker(storage::directory(), running_version(), [&app] { app.exit(0); });
    }).detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when no thread can be started; the process then ends with
    // status 101.
    std::cerr << util::thread_spawn_failed_text(e.code().value()) << std::endl;
    std::_Exit(101);
  }
}

}  // namespace

// An update mode either starts the worker or exits with 0. Normal mode tries setup first, and a
// process that needs it starts no worker; one that is not enabled simply carries on without
// updates.
void initialize(const shell::App& app, Mode mode) {
  if (mode.is_update()) {
    if (!enabled()) {
      app.exit(0);
      return;
    }
  } else {
    if (setup_needed()) {
      (void)installation::start_setup(app);
      return;
    }
    if (!enabled()) return;
  }
  start_window_worker(app);
}

util::Result<std::optional<nlohmann::json>> read_status(const shell::App& app) {
  // The reader borrows app, so it must not be called after read_status returns. A missing record
  // is a success holding no status, not a failure.
  const SetupStatusReader setup = [&app]() -> util::Result<std::optional<nlohmann::json>> {
    auto record = app.state<installation::SetupStatus>();
    if (!record) return std::optional<nlohmann::json>();
    return copy_setup_status(record->mutex, record->value);
  };
  return read_status_for(this_process(), setup, clock_seconds());
}

std::optional<nlohmann::json> status(const shell::App& app) {
  auto result = read_status(app);
  if (!result) return std::nullopt;
  return std::move(result).value();
}

// The order of the checks decides the answer: needed setup wins over the unavailable status, which
// is returned as a success for the page to show. Without a registry the caller gets the busy
// message.
util::Result<nlohmann::json> manual(const shell::App& app, std::optional<std::string> version) {
  if (setup_needed()) return installation::start_setup(app);
  if (!enabled()) return unavailable_status();
  auto registry = app.state<manual_update::ManualUpdate>();
  if (!registry) return util::fail(std::string(storage::busy_message));
  return manual_run(*registry, std::move(version));
}

// The guard lives to the end of the function, so the registered task is read and asked to stop
// under one lock.
util::Result<nlohmann::json> cancel(const shell::App& app) {
  auto registry = app.state<manual_update::ManualUpdate>();
  if (!registry) return util::fail(std::string(nothing_to_cancel_message));
  auto guard = registry->mutex.lock();
  if (guard.poisoned()) return util::fail(std::string(cancel_poisoned_message));
  // An empty optional and a null pointer inside it both mean that no run is registered.
  if (!registry->running.has_value() || !*registry->running) {
    return util::fail(std::string(nothing_to_cancel_message));
  }
  const std::shared_ptr<manual_update::ManualTask> task = *registry->running;
  // The request itself reports whether installation has begun, so no separate check can go stale
  // before it. A refused request wakes nobody.
  if (task->request_cancel() == manual_update::ManualTask::Installing) {
    return util::fail(std::string(cannot_cancel_installing_message));
  }
  // Follows the accepted request, so that a woken waiter finds the cancellation already recorded.
  task->notify();
  return nlohmann::json(nullptr);
}

}  // namespace halvenor::platform::updater::native
