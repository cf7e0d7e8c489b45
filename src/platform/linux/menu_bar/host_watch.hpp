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
  // Asks the host's side now instead of trusting what it announced; reports a change
  // through `changed` like any other.
  virtual bool confirm() { return available(); }
  // The same without waiting for the answer.
  virtual void recheck() {}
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

// `available`, asked of the watcher now: for a close request, where a wrong "yes" would hide
// the window behind an icon no one shows.
bool confirmed(const shell::App& app);

// Asks the watcher again without waiting; a changed answer runs the host job. Called
// periodically, so a host that left silently is noticed also while nothing is closed.
void recheck(const shell::App& app);

// Posts the host job to the main thread; ignored once the event loop has ended.
void changed(const shell::App& app);

}  // namespace halvenor::platform::menu_bar::tray_host
