#pragma once
// Bringing the window back after an update: each window process records the variables of its
// display session in the update directory, and the updating process, which the user service
// manager started outside that session, relaunches the managed AppImage as a transient user
// unit carrying them, then waits until the new window holds "window.lock".
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/update_installation/installation.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native::installation {

inline constexpr std::array<std::string_view, 5> session_variables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
inline constexpr std::string_view session_file = "window-session.json";
inline constexpr std::size_t session_value_limit = 8'192;
inline constexpr std::string_view transient_unit_prefix = "halvenor-desktop-";
// Left beside "window.lock" by the process that started the managed copy as the window: its
// time of change is when. "window.lock" shows the new window only once it is up, so this is
// what tells a second starter that one is on its way. It is there, saying "starting", before
// anything is started, so that a window that comes up at once finds it and clears it; it is
// emptied once the start worked. A note still saying "starting" was left by a starter that
// never finished, and announces nothing.
inline constexpr std::string_view relaunch_file = "relaunched";
inline constexpr std::string_view relaunch_starting = "starting";

inline constexpr std::string_view window_not_started_message =
    "The updated window did not start. Its restart will be retried.";

// A session value worth keeping and handing on: text without control characters, at most
// 8,192 bytes. An empty value passes.
bool session_value(std::string_view value);

// The session variables of the environment that pass, as one object (keys sorted).
nlohmann::json session_of(const Environment& environment);

// The "--setenv=NAME=value" arguments of a saved session (the parsed file, any value): one for
// each session variable whose value passes `session_value`, in the order of
// `session_variables`; none when the value is not an object.
std::vector<std::string> session_settings(const nlohmann::json& saved);

// Saves the session of this process as "window-session.json" in the update directory.
util::Status remember_session(const Path& update_directory, const Environment& environment = process_environment);

// "halvenor-desktop-" + Unix seconds (0 before 1970) + "-" + process id.
std::string transient_unit_name(std::chrono::system_clock::time_point now, pid_t pid);

// Whether another process holds "relaunch.lock": an update run holds it for the whole time it
// holds "window.lock" for a swap, a starter while it takes its turn. Tried and let go at once.
bool relaunch_held(const Path& update_directory);

// Starts the managed AppImage in the recorded session unless a window is open already or one
// was started within `system.window_wait` and has not come up yet, and waits for it to take
// "window.lock". Starters take turns on "relaunch.lock", so the copy is started once; an update
// run that holds "window.lock" for its swap is waited for (up to `system.swap_wait`), since it
// is no window.
util::Status reopen(const Path& update_directory, const System& system = {});

// A window is up: nothing started before it is on its way any longer.
void window_is_up(const Path& update_directory);

// The managed image is about to be replaced by a caller that holds "relaunch.lock" and
// "window.lock". A window started before comes up as the build that goes and gives way to the
// installed copy, so the note of its start announces no window that stays.
void image_replacing(const Path& update_directory);

// Succeeds once another process holds "window.lock" while no one else holds "relaunch.lock";
// gives up after `system.window_wait`, not counting the time another holds "relaunch.lock"
// (an update run's swap), up to `system.swap_wait` in all.
util::Status wait_for_window(const Path& update_directory, const System& system = {});

}  // namespace halvenor::platform::updater::native::installation
