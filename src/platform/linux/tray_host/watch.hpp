#pragma once
// Whether the desktop has a status-icon host: a watch of the StatusNotifier watcher on the
// session bus through a GIO D-Bus proxy. The proxy follows the watcher's well-known name,
// so a watcher that comes, goes or is replaced is noticed.
#include <functional>
#include <memory>

namespace halvenor::platform::menu_bar::tray_host {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
inline constexpr const char* kHostRegistered = "StatusNotifierHostRegistered";
inline constexpr const char* kHostUnregistered = "StatusNotifierHostUnregistered";

class Watch {
 public:
  // Starts creating the proxy on the thread's default GLib main context and returns at
  // once. `changed` runs on that context for every change that may move `available`, and
  // once when the creation completed, well or not. The session bus closing never ends the
  // process.
  explicit Watch(std::function<void()> changed);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // True only while a watcher owns its name on a live connection and reports a host.
  bool available() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvenor::platform::menu_bar::tray_host
