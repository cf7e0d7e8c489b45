#include "platform/linux/tray_host/host_job.hpp"

namespace halvenor::platform::menu_bar::tray_host {

std::string availability_script(bool available) {
  return std::string("window.dispatchEvent(new CustomEvent('halvenor-tray-availability', {detail:") +
         (available ? "true" : "false") + "}))";
}

void run_host_job(HostJobPort& port) {
  const bool available = port.available();
  if (!port.main_window_exists()) return;
  // With the host gone a hidden window could never be reached again: show it first.
  if (!available && port.icon_enabled()) {
    auto visible = port.main_window_visible();
    if (visible && !*visible) port.open_main_window();
  }
  port.eval_in_main_window(availability_script(available));
}

}  // namespace halvenor::platform::menu_bar::tray_host
