#pragma once
// The compiled-in application context: the console's identity and package information, its
// one window "main", the page's security policy, the commands the page may call, the
// window icon and the embedded page. Nothing here is read from disk or the environment.
#include <string>
#include <string_view>
#include <vector>

#include "shell/allow_list.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/window_config.hpp"

namespace halvenor::context {

inline constexpr std::string_view kProductName = "Halvenor";
inline constexpr std::string_view kIdentifier = "com.kestrivane.halvenor.sensor";
inline constexpr std::string_view kAuthors = "Kestrivane";
inline constexpr std::string_view kDescription = "Optional local setup and health console for the Halvenor sensor";
inline constexpr std::string_view kBuildPackageName = "halvenor-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kIconSize = 512;

struct PackageInfo {
  std::string name;
  std::string version;  // e.g. "2026.11.12+6ec31af"
  std::string authors;
  std::string description;
  // The version read as a semantic version: 2026, 11, 12, build metadata "6ec31af".
  unsigned long major = 0, minor = 0, patch = 0;
  std::string build_metadata;
};

// A permission of the console's own: the commands it allows.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands;
};

// A grant to windows: the console's permissions by identifier and commands of the
// desktop-notification facility by name, for the windows matching the patterns.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // label patterns
  bool local_only = true;                // the console's own embedded pages only
  std::vector<std::string> permissions;  // identifiers of console permissions
  std::vector<std::string> commands;     // commands granted by name
};

struct Context {
  shell::AppConfig config;
  PackageInfo package;
  std::vector<Permission> permissions;
  std::vector<Capability> capabilities;  // exactly one: "main"
};

// The window "main": 580 x 227 logical pixels, not resizable, page "index.html".
shell::WindowConfig main_window();
// The page's content security policy: eight directives, "; " between them.
std::string content_security_policy();
std::vector<Permission> console_permissions();
// The console's three permissions and five notification commands, for the window "main".
Capability main_capability();
// Every command a capability grants, in byte order without repeats, each for each of its
// window patterns. A permission identifier the tables lack grants nothing.
std::vector<shell::CommandPermission> resolve(const Capability& capability, const std::vector<Permission>& tables);
// The capability "main" resolved: nine commands, window "main", local content only.
std::vector<shell::CommandPermission> resolved_allow_list();
PackageInfo package_info(std::string_view version);
shell::RgbaIcon window_icon();

// Builds the context around the asset table it is given (runs on the start-up thread).
Context inner(shell::AssetTable assets);

// The page embedded in this executable.
shell::AssetTable page_assets();

}  // namespace halvenor::context
