// Placeholder until the status icon lands: no icon, the window is always reopened.
#include "platform/linux/menu_bar/menu_bar.hpp"

namespace halvenor::platform::menu_bar {

util::Status initialize(const shell::App&, const shell::WindowConfig&) { return {}; }

util::Status open_window(const shell::App& app) {
  auto shown = app.run_on_main([app]() -> util::Status {
    auto window = app.window("main");
    if (!window) return util::fail(shell::kWindowGone);
    (void)window->show();
    (void)window->unminimize();
    return window->set_focus();
  }).recv();
  if (!shown) return util::fail(shell::kWindowGone);
  return *shown;
}

void on_window_event(const shell::App&, shell::Window&, shell::WindowEvent&) {}

util::Status health(const shell::App&, const std::string&, bool) { return {}; }

util::Result<nlohmann::json> settings(const shell::App&, std::optional<bool>) {
  return nlohmann::json{{"available", false}, {"enabled", false}, {"label", "Show in system tray"}, {"supported", true}};
}

bool enabled(const shell::App&) { return false; }

}  // namespace halvenor::platform::menu_bar
