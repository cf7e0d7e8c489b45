#pragma once
// The pieces of start-up that decide something, apart from the process entry point.
#include <optional>
#include <vector>

#include "platform/linux/updater/updater.hpp"
#include "shell/builder.hpp"
#include "shell/window_config.hpp"

namespace halvenor::main {

inline constexpr const char* cannot_start_text = "Cannot start Halvenor";
inline constexpr int start_failure_status = 101;

// A copy of the first configured window labelled exactly "main", if any.
std::optional<shell::WindowConfig> main_window_copy(const std::vector<shell::WindowConfig>& windows);

// What start-up needs besides the shell, so the setup hook can be run against other parts.
struct SetupParts {
  std::function<util::Status(const shell::App&, const shell::WindowConfig&)> status_icon;
  std::function<void(const shell::App&, platform::updater::Mode)> updater;
};

// The setup hook: the status icon (normal mode with a "main" window only), then the
// updater. An icon failure is returned and the updater is left alone. Runs once; the copy
// of the window is dropped after it.
shell::SetupHook setup_hook(std::optional<shell::WindowConfig> main_window, platform::updater::Mode mode,
                            SetupParts parts);

// The run-event callback: at the final exit event the simulation and then the usage helper
// are stopped; every other event, the exit request included, is left to the shell.
shell::RunEventCallback run_event_callback();

}  // namespace halvenor::main
