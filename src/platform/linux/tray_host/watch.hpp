#pragma once
// Whether the desktop has a status-icon host: a watch of the StatusNotifier watcher on the
// session bus through a GIO D-Bus proxy. The proxy follows the watcher's well-known name,
// so a watcher that comes, goes or is replaced is noticed.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <glib.h>

namespace halvenor::platform::menu_bar::tray_host {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
inline constexpr const char* kHostRegistered = "StatusNotifierHostRegistered";
inline constexpr const char* kHostUnregistered = "StatusNotifierHostUnregistered";
// How long a close request waits for the watcher to confirm its host.
inline constexpr std::chrono::milliseconds kConfirmLimit{1000};

// The boolean inside a property Get reply ("(v)" holding a boolean), or none.
std::optional<bool> host_registered(GVariant* reply);

class Watch {
 public:
  // Starts creating the proxy on the thread's default GLib main context and returns at
  // once. `changed` runs on that context for every change that may move `available`, and
  // once when the creation completed, well or not. The session bus closing never ends the
  // process.
  explicit Watch(std::function<void()> changed, std::chrono::milliseconds confirm_limit = kConfirmLimit);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // True only while a watcher owns its name on a live connection and reports a host.
  // Answers from what the watcher announced.
  bool available() const;

  // Asks the watcher now (a property read by call, waiting at most the confirm limit), keeps
  // the answer for `available`, and reports a change through `changed`. Some watchers only
  // change the property's value when their host leaves and tell nobody; this is how such a
  // change is noticed. No answer counts as no host.
  bool confirm();

  // The same question without waiting: the answer arrives later on the main context.
  void recheck();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvenor::platform::menu_bar::tray_host
