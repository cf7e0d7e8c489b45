/*
 * Decides what start-up does with the main window, and what is stopped at exit. The hook from
 * setup_hook hands its window copy to the icon part and then runs the updater part. In an update
 * mode, or without a window, the updater part runs alone.
 */
#include "main/startup.hpp"

#include <cstdlib>
#include <memory>

#include "context/context.hpp"
#include "simulation/simulation.hpp"
#include "usage/usage.hpp"

namespace halvenor::main {

std::optional<shell::WindowConfig> main_window_copy(const std::vector<shell::WindowConfig>& windows) {
  for (const auto& window : windows) {
    if (window.label == context::kMainWindowLabel) return window;
  }
  return std::nullopt;
}

shell::SetupHook setup_hook(std::optional<shell::WindowConfig> main_window, platform::updater::Mode mode,
                            SetupParts parts) {
  // The lambda's call operator is const, so the window sits behind a shared pointer that it can
  // still empty; copies of the hook share that one slot.
  auto kept = std::make_shared<std::optional<shell::WindowConfig>>(std::move(main_window));
  return [kept, mode, parts = std::move(parts)](const shell::App& app) -> util::Status {
    std::optional<shell::WindowConfig> window = std::move(*kept);
    kept->reset();
    if (mode.is_update() || !window) {
      parts.updater(app, mode);
      return {};
    }
    if (auto icon = parts.status_icon(app, *window); !icon) return icon;
    parts.updater(app, mode);
    return {};
  };
}

shell::RunEventCallback run_event_callback() {
  return [](const shell::App& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::Exit) return;
    if (auto simulation = app.state<simulation::Simulation>()) simulation::shutdown(*simulation);
    if (auto usage = app.state<usage::Usage>()) usage::shutdown(*usage);
  };
}

void clear_inspector_environment() {
  for (const char* name : inspector_variables) ::unsetenv(name);
}

}  // namespace halvenor::main
