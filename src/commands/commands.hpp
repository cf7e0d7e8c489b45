#pragma once
// The console's handler of the page's four commands: `sensor_request`, `fit_window`,
// `menu_bar_settings` and `menu_bar_health`.
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace halvenor::commands {

// The shell calls this on the main thread for every command call that passed its
// allow-list; true when the call was taken (it is then answered through its responder).
bool handle(const shell::App& app, shell::Invoke call);

}  // namespace halvenor::commands
