// The console's entry point: the updater's own flags first, then the run mode, the
// application context, and the shell with everything the console registers in it.
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include "commands/commands.hpp"
#include "context/context.hpp"
#include "main/context_thread.hpp"
#include "main/startup.hpp"
#include "notifications/plugin.hpp"
#include "platform/linux/menu_bar/menu_bar.hpp"
#include "platform/linux/updater/updater.hpp"
#include "platform/manual_update/manual_update.hpp"
#include "relay/sensor_snapshot.hpp"
#include "sensor/enrollment_previews.hpp"
#include "sensor/sensor_lock.hpp"
#include "shell/builder.hpp"
#include "simulation/simulation.hpp"
#include "usage/usage.hpp"

namespace updater = halvenor::platform::updater;
namespace main_ = halvenor::main;
namespace shell = halvenor::shell;

int main(int argc, char** argv) {
  // Writing to a child that has gone must be an error to handle, not the end of the console.
  std::signal(SIGPIPE, SIG_IGN);

  const updater::Args args(argv, static_cast<std::size_t>(argc));
  if (std::optional<int> status = updater::native::early_command(args)) return *status;
  const updater::Mode mode = updater::Mode::from_args(args);

  auto built_context = main_::build_on_thread([] { return halvenor::context::inner(halvenor::context::page_assets()); });
  if (!built_context) {
    std::fprintf(stderr, "%s\n", built_context.error().c_str());
    return main_::start_failure_status;
  }
  halvenor::context::Context context = std::move(built_context).value();

  std::optional<shell::WindowConfig> main_window = main_::main_window_copy(context.config.windows);
  // The update modes run without any window; the copy above is kept for the setup hook.
  if (mode.is_update()) context.config.windows.clear();

  shell::Builder builder;
  builder.plugin(halvenor::notifications::plugin());
  // Managed objects, in this order.
  builder.manage(std::make_shared<halvenor::sensor::SensorLock>())
      .manage(std::make_shared<halvenor::relay::SensorSnapshot>())
      .manage(std::make_shared<halvenor::sensor::EnrollmentPreviews>())
      .manage(std::make_shared<updater::manual_update::ManualUpdate>())
      .manage(std::make_shared<halvenor::simulation::Simulation>())
      .manage(std::make_shared<halvenor::usage::Usage>());
  builder.invoke_handler(
      [](const shell::App& app, shell::Invoke call) { return halvenor::commands::handle(app, std::move(call)); });
  builder.on_window_event([](const shell::App& app, shell::Window& window, shell::WindowEvent& event) {
    halvenor::platform::menu_bar::on_window_event(app, window, event);
  });
  builder.plugin(updater::native::window_plugin());
  builder.setup(main_::setup_hook(std::move(main_window), mode,
                                  main_::SetupParts{
                                      .status_icon =
                                          [](const shell::App& app, const shell::WindowConfig& window) {
                                            return halvenor::platform::menu_bar::initialize(app, window);
                                          },
                                      .updater = [](const shell::App& app,
                                                    updater::Mode run_mode) { updater::native::initialize(app, run_mode); },
                                  }));

  auto application = builder.build(std::move(context.config));
  if (!application) {
    std::fprintf(stderr, "%s: %s\n", main_::cannot_start_text, application.error().c_str());
    return main_::start_failure_status;
  }
  return (*application)->run(main_::run_event_callback());
}
