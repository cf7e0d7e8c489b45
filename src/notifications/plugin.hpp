#pragma once
// The desktop-notification facility as a shell plugin: the page's
// "plugin:notification|..." commands.
#include "shell/plugin.hpp"

namespace halvenor::notifications {

inline constexpr const char* kPluginName = "notification";

shell::Plugin plugin();

}  // namespace halvenor::notifications
