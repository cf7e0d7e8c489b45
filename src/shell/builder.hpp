#pragma once
// Assembles the shell: managed state (one object per type), plugins, the command handler,
// the window-event handler and the setup hook; build() makes the GTK application from the
// application context's record.
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/plugin.hpp"
#include "shell/state.hpp"
#include "util/result.hpp"

namespace halvenor::shell {

class Application {
 public:
  virtual ~Application() = default;
  virtual App handle() const = 0;
  // Runs the event loop on the main thread: at ready the configured windows are created
  // and the setup hook runs; after the loop the final Exit event goes to the callback and
  // the shell cleans up. Gives the status the process should exit with.
  virtual int run(RunEventCallback on_event) = 0;
};

class Builder {
 public:
  Builder();

  // Plugins are set up in the order added; the desktop-notification facility comes first.
  Builder& plugin(Plugin p);

  // A second object of the same type is refused: build() then fails.
  template <class T>
  Builder& manage(std::shared_ptr<T> object) {
    if (!states_->manage<T>(std::move(object))) {
      errors_.push_back(std::string("state of type ") + typeid(T).name() + " is already managed");
    }
    return *this;
  }

  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);

  // Initialises GTK and the web context and runs every plugin's setup. Fails with the
  // shell's description (no display, a plugin's setup failure, a refused registration).
  util::Result<std::unique_ptr<Application>> build(AppConfig config);

  // Parts for implementations of the shell.
  std::shared_ptr<StateRegistry> states() const { return states_; }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  const CommandHandler& command_handler() const { return command_; }
  const WindowEventHandler& window_event_handler() const { return window_event_; }
  const SetupHook& setup_hook() const { return setup_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::shared_ptr<StateRegistry> states_;
  std::vector<Plugin> plugins_;
  CommandHandler command_;
  WindowEventHandler window_event_;
  SetupHook setup_;
  std::vector<std::string> errors_;
};

}  // namespace halvenor::shell
