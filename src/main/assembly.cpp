/*
 * Hands one shell builder everything the console needs: plugins, shared objects, handlers and the
 * setup hook. Commands go to commands::handle and window events to the menu bar, while start-up
 * work goes to the hook that setup_hook makes from the window copy, the run mode and two
 * callbacks. main calls this once, before it builds the application from the same builder.
 */
#include "main/assembly.hpp"

#include <memory>

#include "commands/commands.hpp"
#include "main/startup.hpp"
#include "notifications/plugin.hpp"
#include "platform/linux/menu_bar/menu_bar.hpp"
#include "platform/manual_update/manual_update.hpp"
#include "relay/sensor_snapshot.hpp"
#include "sensor/enrollment_previews.hpp"
#include "sensor/sensor_lock.hpp"
#include "simulation/simulation.hpp"
#include "usage/usage.hpp"

namespace halvenor::main {

namespace updater = platform::updater;

void assemble(shell::Builder& builder, std::optional<shell::WindowConfig> main_window, updater::Mode mode) {
  builder.plugin(notifications::plugin());
  // The managed objects, created once each in this order.
  builder.manage(std::make_shared<sensor::SensorLock>())
      .manage(std::make_shared<relay::SensorSnapshot>())
      .manage(std::make_shared<sensor::EnrollmentPreviews>())
      .manage(std::make_shared<updater::manual_update::ManualUpdate>())
      .manage(std::make_shared<simulation::Simulation>())
      .manage(std::make_shared<usage::Usage>());
  builder.invoke_handler([](const shell::App& app, shell::Invoke call) { return commands::handle(app, std::move(call)); });
  builder.on_window_event([](const shell::App& app, shell::Window& window, shell::WindowEvent& event) {
    platform::menu_bar::on_window_event(app, window, event);
  });
  builder.plugin(updater::native::window_plugin());
  // main_window may be empty, and it is moved into the hook, so nothing after this line may read
  // it. In an update mode main has already cleared the windows in the configuration, so the hook
  // gets its window description from this copy.
  builder.setup(setup_hook(std::move(main_window), mode,
                           SetupParts{
                               .status_icon = [](const shell::App& app, const shell::WindowConfig& window) {
                                 return platform::menu_bar::initialize(app, window);
                               },
                               .updater = [](const shell::App& app,
                                             updater::Mode run_mode) { updater::native::initialize(app, run_mode); },
                           }));
}

}  // namespace halvenor::main
