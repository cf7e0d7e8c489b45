/*
 * Collects the shell's parts through chainable setters; a refused plugin is noted in errors_ and
 * the chain goes on.
 */
#include "shell/builder.hpp"

namespace halvenor::shell {

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}

Builder& Builder::plugin(Plugin p) {
  // The first plugin of a name stays.
  for (const auto& existing : plugins_) {
    if (existing.name == p.name) {
      errors_.push_back("plugin " + p.name + " is already registered");
      return *this;
    }
  }
  plugins_.push_back(std::move(p));
  return *this;
}

// A later call replaces the earlier handler.
Builder& Builder::invoke_handler(CommandHandler handler) {
  command_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

}  // namespace halvenor::shell
