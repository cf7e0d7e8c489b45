#pragma once
// The application's per-user directories, named after its identifier (XDG base directories).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace halvenor::shell {

inline constexpr const char* kNoConfigDir = "Cannot determine the application configuration directory.";
inline constexpr const char* kNoDataDir = "Cannot determine the application data directory.";
inline constexpr const char* kNoCacheDir = "Cannot determine the application cache directory.";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

class AppPaths {
 public:
  AppPaths(std::string identifier, EnvLookup env);
  // $XDG_CONFIG_HOME (when absolute) or ~/.config, joined with the identifier.
  util::Result<std::filesystem::path> config_dir() const;
  // $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the identifier.
  util::Result<std::filesystem::path> data_dir() const;
  // $XDG_CACHE_HOME (when absolute) or ~/.cache, joined with the identifier.
  util::Result<std::filesystem::path> cache_dir() const;
  // "logs" under the data directory.
  util::Result<std::filesystem::path> log_dir() const;
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
  EnvLookup env_;
};

}  // namespace halvenor::shell
