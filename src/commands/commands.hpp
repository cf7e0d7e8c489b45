#pragma once
// The console's handler of the page's four commands: `sensor_request`, `fit_window`,
// `menu_bar_settings` and `menu_bar_health`.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/relay.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "util/result.hpp"

namespace halvenor::commands {

// The shell calls this on the main thread for every command call that passed its
// allow-list; true when the call was taken (it is then answered through its responder).
bool handle(const shell::App& app, shell::Invoke call);

// What the commands call outside the request road. The defaults are the console's own
// (the status icon, the updater, the mail opener); tests put stand-ins in their place.
struct Options {
  relay::Options relay;
  std::function<util::Status(const shell::App&)> open_window;
  std::function<util::Status(const shell::App&, const std::string& label, bool attention)> menu_bar_health;
  std::function<util::Result<nlohmann::json>(const shell::App&, std::optional<bool> enabled)> menu_bar_settings;
  // Blocking: the page's update check (no version) or install of one version.
  std::function<util::Result<nlohmann::json>(const shell::App&, std::optional<std::string> version)> manual_update;
  std::function<util::Result<nlohmann::json>(const shell::App&)> cancel_update;
  // Blocking: a new mail to support.
  std::function<util::Status()> contact_support;

  Options();
};

// The same handler with its own options.
bool handle(const shell::App& app, shell::Invoke call, std::shared_ptr<const Options> options);

}  // namespace halvenor::commands
