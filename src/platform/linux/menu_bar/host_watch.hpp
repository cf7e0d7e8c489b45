#pragma once
// The status-icon host as the rest of the console sees it: the watch started once,
// `available` for the close-to-hide rule and the settings reply, and the host job posted
// to the main thread on every change.
#include <functional>
#include <memory>

#include "shell/app.hpp"

namespace halvenor::platform::menu_bar::tray_host {

class Presence {
 public:
  virtual ~Presence() = default;
  virtual bool available() const = 0;
};

// Makes the watch; `changed` is called whenever availability may have moved.
using PresenceFactory = std::function<std::unique_ptr<Presence>(std::function<void()> changed)>;

// Managed state of the shell: the watch of the StatusNotifier watcher.
struct Host {
  std::unique_ptr<Presence> presence;
};

// Once, on the main thread. An empty factory watches the session bus.
void initialize(const shell::App& app, PresenceFactory make = {});

// False without a Host (update modes) or a watcher that reports a host.
bool available(const shell::App& app);

// Posts the host job to the main thread; ignored once the event loop has ended.
void changed(const shell::App& app);

}  // namespace halvenor::platform::menu_bar::tray_host
