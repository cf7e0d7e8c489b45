#include "platform/linux/update_installation/window_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace halvenor::platform::updater::native::installation {

namespace {

constexpr std::string_view session_write_failed = "Cannot save update state.";

// How a probe of "window.lock" came out.
enum class Probe { window_open, free, failed };

// Tries "window.lock" once and lets go at once, so a starting window can take it.
Probe probe_window(const Path& update_directory, std::string& message) {
  auto held = storage::lock(update_directory, storage::window_lock_file);
  if (held) return Probe::free;
  if (held.error() == storage::busy_message) return Probe::window_open;
  message = held.error();
  return Probe::failed;
}

// Whether a window was started within `window_wait` (either way of now) and none has come up
// since. Only an empty note counts (see `relaunch_file`): opened with a limit of 0 bytes, one
// that still says "starting" is refused like a missing one.
bool relaunch_pending(const Path& update_directory, std::chrono::nanoseconds window_wait) {
  auto note = storage::open(update_directory / std::string(relaunch_file), 0);
  if (!note) return false;
  struct stat st{};
  if (::fstat(note.value().fd(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = std::chrono::system_clock::now() - written;
  // A clock set back since then must not keep the note alive for longer than it was meant to.
  return age < window_wait && -age < window_wait;
}

// The note goes: whatever start it told of is no window on its way any longer.
void forget_relaunch(const Path& update_directory) {
  std::error_code ignored;
  std::filesystem::remove(update_directory / std::string(relaunch_file), ignored);
}

}  // namespace

bool session_value(std::string_view value) {
  return value.size() <= session_value_limit && check_text(value) == TextCheck::ok;
}

nlohmann::json session_of(const Environment& environment) {
  nlohmann::json saved = nlohmann::json::object();
  for (std::string_view name : session_variables) {
    const char* value = environment(std::string(name).c_str());
    if (value != nullptr && session_value(value)) saved[std::string(name)] = value;
  }
  return saved;
}

std::vector<std::string> session_settings(const nlohmann::json& saved) {
  std::vector<std::string> settings;
  if (!saved.is_object()) return settings;
  // A hand-edited file gets no further than the rule a saved value had to pass.
  for (std::string_view name : session_variables) {
    auto member = saved.find(std::string(name));
    if (member == saved.end() || member->type() != nlohmann::json::value_t::string) continue;
    const auto& value = member->get_ref<const std::string&>();
    if (session_value(value)) settings.push_back("--setenv=" + std::string(name) + "=" + value);
  }
  return settings;
}

util::Status remember_session(const Path& update_directory, const Environment& environment) {
  std::string text;
  try {
    // Every value passed the text rule, so nothing needs replacing; the handler only keeps
    // the dump from throwing should that ever change.
    text = session_of(environment).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return util::fail(std::string(session_write_failed));
  }
  return storage::write(update_directory / std::string(session_file), text, /*executable=*/false);
}

std::string transient_unit_name(std::chrono::system_clock::time_point now, pid_t pid) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::string(transient_unit_prefix) + std::to_string(seconds < 0 ? 0 : seconds) + "-" +
         std::to_string(pid);
}

bool relaunch_held(const Path& update_directory) {
  auto probe = storage::lock(update_directory, storage::relaunch_lock_file);
  return !probe && probe.error() == storage::busy_message;
}

util::Status reopen(const Path& update_directory, const System& system) {
  std::string message;
  switch (probe_window(update_directory, message)) {
    // Only a holder of "window.lock" that holds no "relaunch.lock" is surely a window: an update
    // run holds both while it swaps the image, and the window it may bring back afterwards is
    // not up yet. Whoever holds the turn is waited for below.
    case Probe::window_open:
      if (!relaunch_held(update_directory)) return {};
      break;
    case Probe::failed: return util::fail(message);
    case Probe::free: break;
  }

  util::Status started;
  {
    // A console that gives way and an update run can both find "window.lock" free while the
    // copy one of them started is still coming up: they start it in turn, and the second sees
    // the first one's note. A run lets "window.lock" go before this turn, so with the turn held
    // a busy "window.lock" is a window.
    auto turn = wait_lock(update_directory, storage::relaunch_lock_file, system.swap_wait);
    if (!turn) return turn.failure();
    switch (probe_window(update_directory, message)) {
      case Probe::window_open: return {};
      case Probe::failed: return util::fail(message);
      case Probe::free: break;
    }
    if (relaunch_pending(update_directory, system.window_wait)) return {};

    auto saved = storage::json_file(update_directory / std::string(session_file));
    if (!saved) return saved.failure();

    util::ChildCommand child;
    child.program = system.systemd_run;
    auto& args = child.arguments;
    args = {"--user", "--collect", "--quiet", "--property=Type=exec",
            "--unit=" + transient_unit_name(std::chrono::system_clock::now(), ::getpid())};
    if (saved->has_value()) {
      for (std::string& setting : session_settings(**saved)) args.push_back(std::move(setting));
    }
    auto data = data_home(system.environment);
    if (!data) return data.failure();
    auto config = config_home(system.environment);
    if (!config) return config.failure();
    if (auto st = text_path(*data); !st) return st;
    if (auto st = text_path(*config); !st) return st;
    args.push_back("--setenv=XDG_DATA_HOME=" + data->native());
    args.push_back("--setenv=XDG_CONFIG_HOME=" + config->native());
    args.push_back("--setenv=APPIMAGE_EXTRACT_AND_RUN=1");
    args.push_back(managed_image(update_directory).native());

    // The note is there before anything is started: a window that comes up at once finds it and
    // clears it, instead of leaving a note behind that would hold off the next start. It is a
    // guard against a second start, never a reason to fail this one.
    const Path note = update_directory / std::string(relaunch_file);
    (void)storage::write(note, relaunch_starting, /*executable=*/false);
    started = command(std::move(child), system);
    if (started) {
      // Emptied where it still is, never made again: a window that is up has cleared it.
      const util::UniqueFd emptied(::open(note.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    } else {
      std::error_code ignored;
      std::filesystem::remove(note, ignored);
    }
  }
  if (!started) return started;
  return wait_for_window(update_directory, system);
}

void window_is_up(const Path& update_directory) { forget_relaunch(update_directory); }

void image_replacing(const Path& update_directory) { forget_relaunch(update_directory); }

util::Status wait_for_window(const Path& update_directory, const System& system) {
  const auto started = std::chrono::steady_clock::now();
  const auto limit = started + std::max(system.window_wait, system.swap_wait);
  auto deadline = started + system.window_wait;
  for (;;) {
    std::string message;
    const Probe window = probe_window(update_directory, message);
    if (window == Probe::failed) return util::fail(message);
    const auto now = std::chrono::steady_clock::now();
    if (window == Probe::window_open) {
      // An update run holds "relaunch.lock" for as long as it holds "window.lock" for a swap,
      // so a busy "window.lock" is a window only while no one else holds that turn. The swap
      // does not count against the window: one started just before it comes up only after.
      if (!relaunch_held(update_directory)) return {};
      deadline = std::min(limit, std::max(deadline, now + system.window_wait));
    }
    if (now >= deadline) return util::fail(std::string(window_not_started_message));
    std::this_thread::sleep_for(system.window_poll);
  }
}

}  // namespace halvenor::platform::updater::native::installation
