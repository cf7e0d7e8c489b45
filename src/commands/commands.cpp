// Placeholder until the command handler lands: every call is left to the shell.
#include "commands/commands.hpp"

namespace halvenor::commands {

bool handle(const shell::App&, shell::Invoke) { return false; }

}  // namespace halvenor::commands
