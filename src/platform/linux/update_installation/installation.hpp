#pragma once
// The managed AppImage's place in the desktop: the systemd user service and timer that run
// automatic updates, the desktop entry, switching automatic updates off, and the child
// processes that talk to the user service manager.
//
// Every file written here begins with the ownership marker line, and a file at one of these
// places that lacks it is never overwritten: it belongs to someone else.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "halvenor/build_identity.hpp"
#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "util/child_process.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native::installation {

using Path = storage::Path;

inline constexpr std::string_view ownership_marker = "# Halvenor AppImage updates\n";
inline constexpr std::string_view service_unit = "halvenor-update.service";
inline constexpr std::string_view timer_unit = "halvenor-update.timer";
inline constexpr std::string_view units_subdirectory = "systemd/user";
inline constexpr std::string_view desktop_entry = "applications/Halvenor.desktop";
inline constexpr std::string_view disabled_file = "disabled";
inline constexpr std::string_view disabled_content = "disabled\n";
// The longest an update run may last: the service manager ends it then.
inline constexpr std::chrono::minutes service_time_limit{20};


inline constexpr std::string_view no_config_home_message = "Cannot locate the user configuration directory.";
inline constexpr std::string_view not_unicode_message = "AppImage installation requires a Unicode path.";
inline constexpr std::string_view control_character_message =
    "Installation paths cannot contain control characters.";
// systemd refuses to run a program whose path holds a quote of either kind or a backslash,
// however it is quoted (control characters are refused earlier with their own sentence).
inline constexpr std::string_view unrunnable_path_characters = "\"'\\";
inline constexpr std::string_view unrunnable_path_message =
    "Installation paths cannot contain quotes or backslashes.";
inline constexpr std::string_view cannot_inspect_file_message =
    "Cannot inspect the existing desktop entry or update service.";
inline constexpr std::string_view foreign_file_message =
    "An existing desktop entry or update service belongs to another installation.";
inline constexpr std::string_view cannot_create_folder_message =
    "Cannot create the user desktop or service directory.";
inline constexpr std::string_view cannot_inspect_folder_message =
    "Cannot inspect the user desktop or service directory.";
inline constexpr std::string_view foreign_folder_message =
    "Desktop entries and user services must belong to this account.";
inline constexpr std::string_view cannot_start_manager_message = "Cannot start the user service manager.";
inline constexpr std::string_view manager_refused_message =
    "The user service manager could not configure automatic updates.";
inline constexpr std::string_view not_managed_message = "Run the installed AppImage with --disable-updates.";
inline constexpr std::string_view disabled_confirmation =
    "Automatic updates are disabled. Halvenor, enrollment, settings, and installation identity were kept.";

// Looks up one environment variable: its bytes, or null when unset.
using Environment = std::function<const char*(const char* name)>;
// The process's own environment.
const char* process_environment(const char* name);

// What this module reaches outside the process. The defaults are the shipped values; tests
// give stand-in programs and short limits.
struct System {
  Environment environment = process_environment;
  // The system's programs ("/usr/bin/systemctl", "/usr/bin/systemd-run"), fixed at link time.
  std::string systemctl = std::string(build::systemctl_program);
  std::string systemd_run = std::string(build::systemd_run_program);
  std::chrono::nanoseconds command_limit = std::chrono::seconds(30);
  std::size_t command_output_limit = 65'536;
  std::chrono::nanoseconds window_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds window_poll = std::chrono::milliseconds(100);
  // How long a starter waits for its turn while an update run swaps the image.
  std::chrono::nanoseconds swap_wait = service_time_limit;
};

// XDG_CONFIG_HOME when absolute, else HOME/.config when HOME is absolute.
util::Result<Path> config_home(const Environment& environment = process_environment);
// The data home by the same rule over XDG_DATA_HOME and HOME/.local/share.
util::Result<Path> data_home(const Environment& environment = process_environment);

// The rule for texts handed to the desktop and the service manager: valid UTF-8 and no
// control character (below U+0020, or U+007F to U+009F).
enum class TextCheck { ok, not_unicode, control_character };
TextCheck check_text(std::string_view bytes);

// A path that may stand in the unit files and the desktop entry.
util::Status text_path(const Path& path);

// A value inside a unit file, escaped for systemd's quoting and specifiers, in double quotes.
std::string unit_quote(std::string_view value);
// A path as one argument of a desktop entry's Exec line, in double quotes.
std::string desktop_quote(std::string_view value);

// The managed AppImage inside the update directory.
Path managed_image(const Path& update_directory);

struct PlannedFile {
  Path path;
  std::string text;
};

// The service, the timer and the desktop entry, in that order, with their texts.
util::Result<std::vector<PlannedFile>> registration(const Path& update_directory,
                                                    const Environment& environment = process_environment);

// Success when the file may be (over)written: it does not exist, or it begins with the
// ownership marker.
util::Status owned_file(const Path& path);

// Runs a prepared child to completion: output read and discarded, a normal exit with code 0
// required. The streams of `command` are set here.
util::Status command(util::ChildCommand child, const System& system = {});
// The same, giving what the child wrote on its standard output.
util::Result<std::string> command_output(util::ChildCommand child, const System& system = {});

// "systemctl --user" followed by the arguments.
util::Status systemctl(const std::vector<std::string>& arguments, const System& system = {});
// The same, giving what it printed.
util::Result<std::string> systemctl_output(const std::vector<std::string>& arguments, const System& system = {});

// Stops the update service, so that the start that follows runs at once: after a failed run the
// service manager holds a start back until "RestartSec" has passed. Holding "updater.lock" is
// what makes the stop safe, so the caller shows it: a run of the service takes that lock before
// it does anything and ends when the lock is busy, so no run is at work. What the stop ends is a
// wait for a restart, or a run the service manager began just now, which would find the lock
// busy, end, and arm that wait again behind the caller's start. Failures are left to that start.
void stop_service(const storage::OperationLock& updater_lock, const System& system = {});

// Writes the three files and switches the timer on. The caller holds the installation's locks.
util::Status register_units(const Path& update_directory, const System& system = {});

// Switches automatic updates off: the "disabled" marker written, the timer disabled and
// stopped, the service stopped; the files stay. Prints its confirmation line on `out`.
util::Status disable(std::ostream& out);
// The same for given process facts and effective user.
util::Status disable_for(const ProcessFacts& facts, uid_t effective_user, const System& system, std::ostream& out);

}  // namespace halvenor::platform::updater::native::installation
