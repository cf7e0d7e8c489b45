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

// The web engine's variables that open a remote inspector into the page: whoever can set
// the console's environment would get a way to script the page that holds the commands.
inline constexpr const char* inspector_variables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Removes them from the process environment (and so from every program it starts). Call
// while the process has one thread, before the web engine exists.
void clear_inspector_environment();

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
