/*
 * Derives the per-user directories from environment variables, read through a replaceable lookup.
 * They are read again on each call, and no directory is created here.
 */
#include "shell/paths.hpp"

#include <cstdlib>

namespace halvenor::shell {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

AppPaths::AppPaths(std::string identifier, EnvLookup env) : identifier_(std::move(identifier)), env_(std::move(env)) {}

namespace {
// An unset, empty or relative XDG value falls back to HOME, which must itself be absolute: with
// XDG_CONFIG_HOME=conf and HOME=/home/u the result is /home/u/.config.
std::optional<std::filesystem::path> base(const EnvLookup& env, const char* xdg, const char* fallback) {
  if (auto v = env(xdg); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  auto home = env("HOME");
  if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
  return std::filesystem::path(*home) / fallback;
}
}  // namespace

util::Result<std::filesystem::path> AppPaths::config_dir() const {
  auto b = base(env_, "XDG_CONFIG_HOME", ".config");
  if (!b) return util::fail(kNoConfigDir);
  // The identifier must be a relative path, since joining an absolute one would discard the base.
  return *b / identifier_;
}

util::Result<std::filesystem::path> AppPaths::data_dir() const {
  auto b = base(env_, "XDG_DATA_HOME", ".local/share");
  if (!b) return util::fail(kNoDataDir);
  return *b / identifier_;
}

util::Result<std::filesystem::path> AppPaths::cache_dir() const {
  auto b = base(env_, "XDG_CACHE_HOME", ".cache");
  if (!b) return util::fail(kNoCacheDir);
  return *b / identifier_;
}

util::Result<std::filesystem::path> AppPaths::log_dir() const {
  auto d = data_dir();
  if (!d) return d;
  return *d / "logs";
}

}  // namespace halvenor::shell
