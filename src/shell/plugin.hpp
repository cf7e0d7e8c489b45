#pragma once
// What start-up registers with the shell besides state: plugins, handlers and hooks.
#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/window.hpp"
#include "util/result.hpp"

namespace halvenor::shell {

enum class RunEventKind {
  Ready,          // the loop runs; configured windows exist; the setup hook has run
  ExitRequested,  // the loop was asked to end (never vetoed)
  Exit,           // final: the loop has stopped; clean-up follows
};

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

// The console's command handler: true when it took the call (it then answers through the
// responder, now or later); false leaves the call to the shell, which refuses it.
using CommandHandler = std::function<bool(const App&, Invoke)>;
using WindowEventHandler = std::function<void(const App&, Window&, WindowEvent&)>;
using SetupHook = std::function<util::Status(const App&)>;
using RunEventCallback = std::function<void(const App&, const RunEvent&)>;

struct Plugin {
  std::string name;
  // Runs while the shell is built, on the main thread, before the loop and any window.
  std::function<util::Status(const App&)> setup;
  // Commands named "plugin:<name>|<command>"; same contract as CommandHandler.
  CommandHandler on_command;
  std::function<void(const App&, const RunEvent&)> on_event;
};

// "plugin:<name>|<command>" is a plugin's command; the prefix of plugin commands.
inline constexpr const char* kPluginCommandPrefix = "plugin:";

}  // namespace halvenor::shell
