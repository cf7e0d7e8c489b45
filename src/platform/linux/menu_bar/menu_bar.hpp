#pragma once
// The status icon in the desktop's notification area and its small menu, the stored
// preference that shows or hides it, and hiding the "main" window to it on close.
//
// Locking: the State mutex is the only lock here. It is never held together with the host
// watch's lock (callers ask `enabled` and `available` one after the other), nor with the
// sensor request lock or the operation lock, which this module never takes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/menu_bar/host_watch.hpp"
#include "platform/linux/menu_bar/status_icon.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "shell/window_config.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace halvenor::platform::menu_bar {

inline constexpr const char* kIconId = "halvenor-menu-bar";
inline constexpr const char* kStatusEntry = "menu-bar-status";
inline constexpr const char* kOpenEntry = "menu-bar-open";
inline constexpr const char* kQuitNoteEntry = "menu-bar-quit-note";
inline constexpr const char* kQuitEntry = "menu-bar-quit";
inline constexpr const char* kCheckingSensor = "Checking sensor…";
inline constexpr const char* kStatusUnavailable = "Status unavailable";
inline constexpr const char* kTooltip = "Halvenor: Checking sensor…";
inline constexpr const char* kOpenText = "Open Halvenor";
inline constexpr const char* kQuitNoteText = "Quitting does not stop the sensor";
inline constexpr const char* kQuitText = "Quit Halvenor";
inline constexpr const char* kSettingsLabel = "Show in system tray";
inline constexpr std::size_t kMaxLabelBytes = 160;

inline constexpr const char* kInvalidStatus = "Invalid tray status.";
inline constexpr const char* kCannotUpdateStatus = "Could not update the tray status.";
inline constexpr const char* kCannotReadSetting = "Could not read the tray setting.";
inline constexpr const char* kCannotSaveSetting = "Could not save the tray setting. Try again.";
inline constexpr const char* kNotInitialized = "The desktop window is not initialized";
inline constexpr const char* kCannotReadWindowConfig = "Could not read the window configuration";
inline constexpr const char* kLoopEnded = "The event loop has ended.";

inline constexpr const char* kWindowShownScript =
    "window.dispatchEvent(new CustomEvent('halvenor-window-visibility', {detail:true}))";
inline constexpr const char* kWindowHiddenScript =
    "window.dispatchEvent(new CustomEvent('halvenor-window-visibility', {detail:false}))";
inline constexpr const char* kBackgroundStatusScript = "window.dispatchEvent(new Event('halvenor-background-status'))";

using Clock = std::chrono::steady_clock;

// The shipped periods and the real desktop; tests shorten the periods and bring their
// own clock, icon and host.
struct Options {
  std::chrono::milliseconds refresh_period = std::chrono::seconds(15);
  // A health line this old or older is stale (more than 44 whole seconds).
  std::chrono::milliseconds label_lifetime = std::chrono::seconds(45);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  IconFactory make_icon;                    // empty: the desktop's status-icon library
  tray_host::PresenceFactory watch_host;    // empty: the StatusNotifier watch on the session bus
};

// Managed state of the shell, registered once by `initialize`.
struct State {
  util::PoisonableMutex mutex;
  // Guarded by mutex.
  shell::WindowConfig window;
  std::unique_ptr<StatusIcon> icon;  // present exactly while the icon is shown
  std::filesystem::path preferences_path;
  std::string label = kCheckingSensor;
  Clock::time_point label_time;
  // Fixed at initialisation.
  Options options;
};

// Normal mode only, once, on the main thread: the host watch, the refresh thread and (when
// the stored preference asks for it) the icon. Fails when the configuration directory
// cannot be resolved or the refresh thread cannot be started.
util::Status initialize(const shell::App& app, const shell::WindowConfig& main_window);
util::Status initialize(const shell::App& app, const shell::WindowConfig& main_window, Options options);

// Shows, unminimises and focuses the "main" window, creating it again when it is gone.
// Callable from any thread; from another thread it waits for the main thread's answer.
util::Status open_window(const shell::App& app);

// For every event of every window (main thread).
void on_window_event(const shell::App& app, shell::Window& window, shell::WindowEvent& event);

// `menu_bar_health` (main thread): the health line of the menu; `attention` has no effect.
util::Status health(const shell::App& app, const std::string& label, bool attention);

// `menu_bar_settings` (main thread): {"available", "enabled", "label", "supported"}.
util::Result<nlohmann::json> settings(const shell::App& app, std::optional<bool> enabled);

// Whether the icon is shown now.
bool enabled(const shell::App& app);

// Builds or removes the icon (main thread); with `persist` the choice is stored first.
util::Status configure(const shell::App& app, bool show, bool persist);

// The periodic job (main thread): a stale health line becomes "Status unavailable", and
// the page is asked for a fresh one.
void refresh(const shell::App& app);

// A menu entry was chosen (main thread).
void on_menu_event(const shell::App& app, const std::string& entry_id);

// 1 to 160 bytes of UTF-8 without control characters (U+0000–U+001F, U+007F–U+009F).
bool valid_label(const std::string& label);

}  // namespace halvenor::platform::menu_bar
