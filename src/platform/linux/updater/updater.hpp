#pragma once
// The updater as the rest of the console sees it: the command-line flags handled before
// anything else starts, the run mode of a window process, the window plugin and the
// start-up hook, and the page's update actions (status, check or install, cancel).
//
// Self-update is active only in a published build (its identity carries "published_at")
// running from the managed AppImage. Every other build answers the page with the
// "unavailable" status and ends an update-mode window process at once.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater {

// The process arguments as main receives them: the program path first.
using Args = std::span<const char* const>;

// How a window process was started, from its first argument alone.
class Mode {
 public:
  enum Value : std::uint8_t {
    Normal = 0,
    BackgroundUpdate = 1,
    FinishUpdate = 2,
  };

  constexpr Mode(Value value = Normal) : value_(value) {}
  constexpr operator Value() const { return value_; }
  // True for both update modes: no window, no status icon.
  constexpr bool is_update() const { return value_ != Normal; }

  // "--background-update" and "--finish-update", compared byte for byte; anything else,
  // or no argument, is the normal mode.
  static Mode from_args(Args args);

 private:
  Value value_;
};

inline constexpr std::string_view background_update_flag = "--background-update";
inline constexpr std::string_view finish_update_flag = "--finish-update";

}  // namespace halvenor::platform::updater

namespace halvenor::platform::updater::native {

inline constexpr std::string_view window_plugin_name = "halvenor-update-window";

inline constexpr std::string_view unavailable_message =
    "In-app updates require a signed, managed AppImage. Update DEB installations with your package manager.";
inline constexpr std::string_view cancel_poisoned_message = "Cannot cancel the update.";
inline constexpr std::string_view nothing_to_cancel_message = "There is no cancellable update running.";
inline constexpr std::string_view cannot_cancel_installing_message =
    "Installation has started and cannot be cancelled.";

// Whether this build can update itself at all (its identity carries "published_at").
bool published_build();

// Runs the updater's own command-line flag when the first argument is one of them, writing
// its output to `out` and a failure sentence with a line feed to `err`. Gives the exit
// status (0 or 1) the process must end with, or nothing when the argument is not a flag.
std::optional<int> early_command(Args args, std::ostream& out, std::ostream& err);
// The same on the process's standard streams.
std::optional<int> early_command(Args args);

// The plugin "halvenor-update-window": its setup registers the empty setup status and, in
// a process that updates itself, holds "window.lock" for the life of the process.
shell::Plugin window_plugin();

// Called once by start-up's setup hook on the main thread.
void initialize(const shell::App& app, Mode mode);

// The public update status, or none when this process has nothing to report.
util::Result<std::optional<nlohmann::json>> read_status(const shell::App& app);
// `read_status` with every failure read as no status.
std::optional<nlohmann::json> status(const shell::App& app);

// The page's update check (no version) or install of exactly `version`. Blocking: call it
// from a task of the pool for blocking work.
util::Result<nlohmann::json> manual(const shell::App& app, std::optional<std::string> version);

namespace installation {
// Starts the first-run setup of a downloaded AppImage unless one runs; gives its status.
util::Result<nlohmann::json> start_setup(const shell::App& app);
}  // namespace installation

// Asks the registered page-started run to stop; gives null.
util::Result<nlohmann::json> cancel(const shell::App& app);

}  // namespace halvenor::platform::updater::native
