#pragma once
// What the console does on the main thread each time the status-icon host may have come
// or gone: bring a hidden window back when the host left while the icon was on, then tell
// the page the current availability.
#include <string>

#include "util/result.hpp"

namespace halvenor::platform::menu_bar::tray_host {

// "halvenor-tray-availability" with the value as its detail.
std::string availability_script(bool available);

// The window and icon side as the host job sees it; failures of the actions are ignored.
class HostJobPort {
 public:
  virtual ~HostJobPort() = default;
  virtual bool available() = 0;
  virtual bool main_window_exists() = 0;
  virtual bool icon_enabled() = 0;
  virtual util::Result<bool> main_window_visible() = 0;
  virtual void open_main_window() = 0;
  virtual void eval_in_main_window(const std::string& script) = 0;
};

void run_host_job(HostJobPort& port);

}  // namespace halvenor::platform::menu_bar::tray_host
