/*
 * Opens web links, a folder or a mail draft by launching the opener program as a child process.
 * The functions for Google sign-in, configuration and support each check or build a target, pick
 * the sentence reported on failure and pass both to open_external, which does the spawning and
 * waiting. Success means that the opener ended well or was still running when the wait ran out, so
 * it does not prove that a page was shown.
 */
#include "links/links.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <filesystem>
#include <vector>

#include "halvenor/build_identity.hpp"
#include "util/child_process.hpp"
#include "util/child_wait.hpp"
#include "util/ignored_signals.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace halvenor::links {
namespace {

constexpr std::string_view kInvalidGoogleAddress = "Invalid Google sign-in address.";
constexpr std::string_view kGoogleOpenFailed = "Could not open your browser. Retry Google sign-in.";
constexpr std::string_view kConfigurationUnavailable = "Configuration file is unavailable.";
constexpr std::string_view kInvalidConfigurationDirectory = "Invalid configuration directory.";
constexpr std::string_view kConfigurationOpenFailed = "Could not open the configuration folder.";
constexpr std::string_view kMailFailedBefore = "Could not open your email app. Email ";
constexpr std::string_view kMailFailedAfter = " for support.";
constexpr std::size_t kUuidLength = 36;

// Accepts the 8-4-4-4-12 layout with lower-case hex digits only; upper case fails, and the UUID's
// version digit is not looked at.
bool is_lower_uuid(std::string_view s) {
  if (s.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Pairs init with destroy, so open_external can return at any point without leaking the spawn
// objects.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string connect_prefix() {
  return "https://" + std::string(build::web_console_host) + "/connect/?request=";
}

util::Status open_external(const std::string& target, const std::string& failure, std::chrono::milliseconds wait) {
  // The target travels as a C string, which ends at the first NUL, so the opener would receive a
  // shortened target.
  if (target.find('\0') != std::string::npos) return util::fail(failure);
  SpawnAttributes sa;
  // The opener gets the null device for its three streams and nothing else of ours, and the
  // default handling of the signals that the console itself ignores.
  if (posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3) != 0)
    return util::fail(failure);
  // An ignored signal stays ignored across exec, so the child needs it reset; the set takes effect
  // only with the SETSIGDEF flag.
  const sigset_t defaults = util::console_ignored_signals();
  if (posix_spawnattr_setsigdefault(&sa.attr, &defaults) != 0 ||
      posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF) != 0)
    return util::fail(failure);

  const std::string program(kOpener);
  // The casts only satisfy the parameter type, as posix_spawnp does not alter the strings. The
  // closing null ends the list.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // The call returns an error number, not -1, so anything but 0 is a failure.
  if (posix_spawnp(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), environ) != 0)
    return util::fail(failure);
  auto ended = util::wait_child_for(pid, wait);
  // Three outcomes follow: the waiting itself failed, the wait ran out with no status, or the
  // child ended and its status decides.
  if (!ended) return util::fail(failure);
  if (!ended->has_value()) {
    // Still running: it is the browser itself, and the target is open in it. Its exit
    // status, whenever it comes, says how the browser ended, not whether the link opened.
    util::reap_when_ended(pid);
    return {};
  }
  if (util::exited_successfully(**ended)) return {};
  return util::fail(failure);
}

bool is_google_sign_in_address(std::string_view address) {
  const std::string prefix = connect_prefix();
  // The exact length is compared first, so nothing may follow the UUID and the substr calls stay
  // within the text.
  return address.size() == prefix.size() + kUuidLength && address.substr(0, prefix.size()) == prefix &&
         is_lower_uuid(address.substr(prefix.size()));
}

util::Status open_google(std::string_view address) {
  if (!is_google_sign_in_address(address)) return util::fail(std::string(kInvalidGoogleAddress));
  return open_external(std::string(address), std::string(kGoogleOpenFailed));
}

util::Status show_configuration(std::string_view path) {
  const std::string text(path);
  struct stat st {};
  // Order matters: front() needs a non-empty string, and the NUL test precedes stat, which would
  // see only the part before it. Since stat follows symbolic links, a link to a regular file
  // passes.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
      ::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return util::fail(std::string(kConfigurationUnavailable));
  const std::filesystem::path file(text);
  if (!file.has_parent_path()) return util::fail(std::string(kInvalidConfigurationDirectory));
  // The folder is opened, not the file: "/etc/app/config.json" leads to "/etc/app".
  const std::string folder = file.parent_path().string();
  if (folder.empty() || !util::valid_utf8(folder)) return util::fail(std::string(kInvalidConfigurationDirectory));
  return open_external(folder, std::string(kConfigurationOpenFailed));
}

util::Status contact_support() {
  const std::string address(build::support_address);
  // The address goes into the failure sentence too, so that a user whose mail app did not open can
  // still write.
  return open_external("mailto:" + address,
                       std::string(kMailFailedBefore) + address + std::string(kMailFailedAfter));
}

}  // namespace halvenor::links
