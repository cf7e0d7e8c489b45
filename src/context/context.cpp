/*
 * Assembles the application's configuration from compiled-in constants and the asset table its
 * caller passes in. The entry point is inner: it fills in the window, policy, icon and package
 * data, then resolves the capability against the permission tables into the flat allow-list kept
 * in the configuration. The capability refers to permissions only by identifier strings, so the
 * two must agree.
 */
#include "context/context.hpp"

#include <algorithm>
#include <charconv>

#include "halvenor/build_identity.hpp"

// Declared outside the namespace to match the symbol's global name. No length comes with it, so
// the pixel data has to agree with kIconSize.
extern const std::uint8_t halvenor_window_icon_rgba[];

namespace halvenor::context {

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.width = 580;
  w.height = 227;
  w.resizable = false;
  return w;
}

std::string content_security_policy() {
  static constexpr std::string_view directives[] = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
      "connect-src ipc: halvenor://ipc.localhost",
      "object-src 'none'",
      "frame-src 'none'",
      "base-uri 'self'",
  };
  std::string out;
  for (auto d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::vector<Permission> console_permissions() {
  return {
      {"allow-fit-window", {"fit_window"}},
      {"allow-menu-bar", {"menu_bar_settings", "menu_bar_health"}},
      {"allow-sensor-request", {"sensor_request"}},
  };
}

Capability main_capability() {
  Capability c;
  c.identifier = std::string(kMainWindowLabel);
  c.windows = {std::string(kMainWindowLabel)};
  c.local_only = true;
  // Each identifier has to match one in console_permissions exactly: resolve passes over an
  // unmatched one without an error, and its commands would be left out of the allow-list.
  c.permissions = {"allow-fit-window", "allow-menu-bar", "allow-sensor-request"};
  c.commands = {
      "plugin:notification|is_permission_granted",
      "plugin:notification|notify",
      "plugin:notification|register_listener",
      "plugin:notification|remove_listener",
      "plugin:notification|request_permission",
  };
  return c;
}

std::vector<shell::CommandPermission> resolve(const Capability& capability, const std::vector<Permission>& tables) {
  std::vector<std::string> commands = capability.commands;
  for (const auto& id : capability.permissions) {
    for (const auto& p : tables) {
      if (p.identifier == id) commands.insert(commands.end(), p.commands.begin(), p.commands.end());
    }
  }
  // Sorting comes first because std::unique drops only neighbouring repeats; a command granted
  // both by name and through a permission then yields one entry per window pattern.
  std::sort(commands.begin(), commands.end());
  commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
  std::vector<shell::CommandPermission> out;
  for (const auto& c : commands) {
    for (const auto& w : capability.windows) out.push_back({c, w, capability.local_only});
  }
  return out;
}

std::vector<shell::CommandPermission> resolved_allow_list() { return resolve(main_capability(), console_permissions()); }

PackageInfo package_info(std::string_view version) {
  PackageInfo p;
  p.name = std::string(kProductName);
  p.version = std::string(version);
  p.authors = std::string(kAuthors);
  p.description = std::string(kDescription);
  // Without a '+', find returns npos and substr keeps the whole text. From "2026.11.12+6ec31af"
  // the core is "2026.11.12".
  std::string_view core = version.substr(0, version.find('+'));
  if (auto plus = version.find('+'); plus != std::string_view::npos) p.build_metadata = std::string(version.substr(plus + 1));
  unsigned long* parts[] = {&p.major, &p.minor, &p.patch};
  for (auto* part : parts) {
    std::string_view field = core.substr(0, core.find('.'));
    // The result is left unread: a field with no leading digit, or too large a number, leaves the
    // part at its initial 0.
    std::from_chars(field.data(), field.data() + field.size(), *part);
    // Steps past the field and its dot, or empties the core after the last field, so "2026.11"
    // gives 2026, 11 and 0.
    core = field.size() < core.size() ? core.substr(field.size() + 1) : std::string_view();
  }
  return p;
}

shell::RgbaIcon window_icon() { return shell::RgbaIcon{halvenor_window_icon_rgba, kIconSize, kIconSize}; }

Context inner(shell::AssetTable assets) {
  Context c;
  c.config.product_name = std::string(kProductName);
  c.config.identifier = std::string(kIdentifier);
  c.config.windows = {main_window()};
  c.config.content_security_policy = content_security_policy();
  c.config.window_icon = window_icon();
  c.config.assets = assets;
  c.package = package_info(build::version);
  c.permissions = console_permissions();
  c.capabilities = {main_capability()};
  // Needs the permissions and capabilities set just above; front() requires a list that is not
  // empty.
  c.config.allow_list = shell::AllowList(resolve(c.capabilities.front(), c.permissions));
  return c;
}

}  // namespace halvenor::context
