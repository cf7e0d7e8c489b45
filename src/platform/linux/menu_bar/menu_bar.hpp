#pragma once
// The status icon in the desktop's notification area and its small menu, the stored
// preference that shows or hides it, and hiding the "main" window to it on close.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/window.hpp"
#include "shell/window_config.hpp"
#include "util/result.hpp"

namespace halvenor::platform::menu_bar {

// Normal mode only, once, on the main thread: the host watch, the refresh thread and (when
// the stored preference asks for it) the icon. Fails only when the configuration
// directory cannot be resolved.
util::Status initialize(const shell::App& app, const shell::WindowConfig& main_window);

// Shows, unminimises and focuses the "main" window, creating it again when it is gone.
// Callable from any thread.
util::Status open_window(const shell::App& app);

// For every event of every window (main thread).
void on_window_event(const shell::App& app, shell::Window& window, shell::WindowEvent& event);

// `menu_bar_health` (main thread): the health line of the menu; `attention` has no effect.
util::Status health(const shell::App& app, const std::string& label, bool attention);

// `menu_bar_settings` (main thread): {"available", "enabled", "label", "supported"}.
util::Result<nlohmann::json> settings(const shell::App& app, std::optional<bool> enabled);

// Whether the icon is shown now.
bool enabled(const shell::App& app);

}  // namespace halvenor::platform::menu_bar
