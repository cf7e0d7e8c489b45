#pragma once
// Everything the console registers with the shell, in the order the shell must see it.
#include <optional>

#include "platform/linux/updater/updater.hpp"
#include "shell/builder.hpp"
#include "shell/window_config.hpp"

namespace halvenor::main {

// The notification facility, the six managed objects, the command handler, the window-event
// handler, the updater's window plugin and the setup hook (holding the copy of the "main"
// window and the run mode).
void assemble(shell::Builder& builder, std::optional<shell::WindowConfig> main_window, platform::updater::Mode mode);

}  // namespace halvenor::main
