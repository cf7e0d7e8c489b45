// Placeholder until the facility is wired: the plugin exists and takes no command.
#include "notifications/plugin.hpp"

namespace halvenor::notifications {

shell::Plugin plugin() {
  shell::Plugin p;
  p.name = kPluginName;
  p.setup = [](const shell::App&) -> util::Status { return {}; };
  p.on_command = [](const shell::App&, shell::Invoke) { return false; };
  return p;
}

}  // namespace halvenor::notifications
