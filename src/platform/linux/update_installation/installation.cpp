/*
 * Plans, writes and switches the systemd user units and the desktop entry for a managed AppImage.
 * The plan comes first and is built in memory: the home folders are resolved through the given
 * environment lookup, the paths are checked, then the three texts are composed. Registering proves
 * ownership of the targets, checks that the service manager answers, writes the files, and then
 * has the manager reload and start the timer. Disabling uses the same plan just to find the unit
 * paths. The systemctl calls share one child-process runner, and errors travel back as Status or
 * Result values.
 */
#include "platform/linux/update_installation/installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "sensor/child_output.hpp"

namespace halvenor::platform::updater::native::installation {

namespace {

util::Failure failure(std::string_view text) { return util::fail(std::string(text)); }

constexpr std::size_t owned_file_limit = 65'536;

// The environment lines are inserted as they stand, so each must already end in a newline, and the
// image path must have passed the checks in registration, since quoting alone does not make it
// runnable.
std::string service_text(const std::string& environment_lines, const Path& image) {
  std::string text(ownership_marker);
  text += "[Unit]\n";
  text += "Description=Halvenor automatic updates\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=oneshot\n";
  text += environment_lines;
  text += "ExecStart=" + unit_quote(image.native()) + " --background-update\n";
  // A oneshot service counts as starting until its process exits, so the start timeout bounds the
  // whole run; the limit of 20 minutes is written as "20min".
  text += "TimeoutStartSec=" + std::to_string(service_time_limit.count()) + "min\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5min\n";
  return text;
}

std::string timer_text() {
  std::string text(ownership_marker);
  text += "[Unit]\n";
  text += "Description=Check Halvenor updates\n";
  text += "\n";
  text += "[Timer]\n";
  // The two triggers complement each other: a service that has not run yet has no inactive time to
  // count from, so the first run hangs on the start of the user's manager. If those two minutes
  // are already over when the timer is enabled, it elapses at once.
  text += "OnStartupSec=2min\n";
  text += "OnUnitInactiveSec=3h\n";
  text += "Unit=" + std::string(service_unit) + "\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=timers.target\n";
  return text;
}

std::string desktop_text(const Path& image) {
  std::string text(ownership_marker);
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Halvenor\n";
  // A desktop entry has no key for environment variables, so env sets this one before it runs the
  // image.
  text += "Exec=/usr/bin/env APPIMAGE_EXTRACT_AND_RUN=1 " + desktop_quote(image.native()) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Utility;\n";
  return text;
}

// Creates the folder and its missing ancestors with 0777 less the umask, as any program of
// the user would; the check after it decides whether the result is acceptable.
util::Status create_folders(const Path& folder) {
  Path partial;
  // Iterating an absolute path yields the root first, then one name at a time: "/home/u/x" is
  // tried as "/home", "/home/u" and "/home/u/x".
  for (const auto& part : folder) {
    partial /= part;
    if (partial == "/") continue;
    // EEXIST also comes back for something that is not a folder. Then either the next mkdir fails
    // beneath it or, for the last part, the directory check in prepare_folder refuses it.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return failure(cannot_create_folder_message);
  }
  return {};
}

util::Status prepare_folder(const Path& folder) {
  // Links are dealt with before anything is created, because mkdir and stat both follow symbolic
  // links on the way to the folder.
  if (auto st = storage::reject_links(folder); !st) return st;
  if (auto st = create_folders(folder); !st) return st;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return failure(cannot_inspect_folder_message);
  // 0022 covers the write bits of group and others: mode 0755 passes and 0775 is refused, even if
  // the folder was created just now under a umask of 0002.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0 || st.st_uid != ::geteuid()) {
    return failure(foreign_folder_message);
  }
  return {};
}

}  // namespace

const char* process_environment(const char* name) { return std::getenv(name); }

util::Result<Path> config_home(const Environment& environment) {
  const char* xdg = environment("XDG_CONFIG_HOME");
  // An empty or relative value is treated like an unset one: with "conf" here and HOME at
  // "/home/u" the result is "/home/u/.config".
  if (xdg != nullptr && xdg[0] == '/') return Path(xdg);
  const char* home = environment("HOME");
  if (home != nullptr && home[0] == '/') return Path(home) / ".config";
  return failure(no_config_home_message);
}

util::Result<Path> data_home(const Environment& environment) {
  return storage::data_home_from(environment("XDG_DATA_HOME"), environment("HOME"));
}

TextCheck check_text(std::string_view bytes) {
  // A control character is noted without ending the scan, so malformed bytes further on still win:
  // 0x01 followed by 0xFF gives not_unicode. Empty text is ok.
  bool control = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::uint32_t point = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      point = lead;
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      point = lead & 0x1Fu;
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      point = lead & 0x0Fu;
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      point = lead & 0x07u;
      length = 4;
    } else {
      // What ends up here is a stray continuation byte, 0xC0 or 0xC1, which could begin only
      // overlong forms, or 0xF5 and above, which would lie past U+10FFFF.
      return TextCheck::not_unicode;
    }
    // A sequence cut off by the end of the text is refused here, which also keeps the reads at i +
    // k inside the view.
    if (bytes.size() - i < length) return TextCheck::not_unicode;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0u) != 0x80u) return TextCheck::not_unicode;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 = 0xE9.
      point = (point << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
        (length == 4 && (point < 0x10000 || point > 0x10FFFF))) {
      return TextCheck::not_unicode;
    }
    // The test needs the decoded point, not the bytes: U+0085 arrives as C2 85, and a byte of 0x85
    // may equally belong to a printable character.
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) control = true;
    i += length;
  }
  return control ? TextCheck::control_character : TextCheck::ok;
}

util::Status text_path(const Path& path) {
  switch (check_text(path.native())) {
    case TextCheck::ok: return {};
    case TextCheck::not_unicode: return failure(not_unicode_message);
    case TextCheck::control_character: return failure(control_character_message);
  }
  return failure(not_unicode_message);
}

// Line breaks and other control characters pass through unchanged, so callers put the value
// through text_path first. The text a"b%c becomes "a\"b%%c" with its outer quotes.
std::string unit_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktop_quote(std::string_view value) {
  // Two layers: the desktop entry's own escapes of a string value, under the Exec quoting
  // rules that reserve ", $, \ and `, and "%" doubled against field codes.
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '$' || c == '`') {
      // Two backslashes go before the character: the entry's string escapes reduce them to one,
      // and that one then escapes the character under the Exec quoting.
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // One backslash becomes four: the string escapes halve them to two, and the Exec quoting
      // turns those into one.
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Path managed_image(const Path& update_directory) {
  return update_directory / std::string(managed_image_name);
}

// Nothing is written here. The order of the result matters, because disable_for takes the first
// two entries to be the units.
util::Result<std::vector<PlannedFile>> registration(const Path& update_directory, const Environment& environment) {
  auto config = config_home(environment);
  if (!config) return config.failure();
  const Path units = *config / std::string(units_subdirectory);

  const Path image = managed_image(update_directory);
  if (auto st = text_path(image); !st) return st.failure();
  if (image.native().find_first_of(unrunnable_path_characters) != std::string::npos) return failure(unrunnable_path_message);

  std::string environment_lines = "Environment=APPIMAGE_EXTRACT_AND_RUN=1\n";
  auto data = data_home(environment);
  if (!data) return data.failure();
  config = config_home(environment);
  if (!config) return config.failure();
  // The resolved folders are written into the service even when the variables are unset, so a run
  // does not depend on what the service manager's own environment holds. With only HOME=/home/u
  // set, the unit gets XDG_CONFIG_HOME=/home/u/.config.
  auto add_home = [&environment_lines](std::string_view name, const Path& path) -> util::Status {
    if (auto st = text_path(path); !st) return st;
    // The quotes enclose name and value together, so a path with a space stays one assignment.
    environment_lines += "Environment=" + unit_quote(std::string(name) + "=" + path.native()) + "\n";
    return {};
  };
  if (auto st = add_home("XDG_DATA_HOME", *data); !st) return st.failure();
  if (auto st = add_home("XDG_CONFIG_HOME", *config); !st) return st.failure();

  std::vector<PlannedFile> files;
  files.push_back({units / std::string(service_unit), service_text(environment_lines, image)});
  files.push_back({units / std::string(timer_unit), timer_text()});
  files.push_back({*data / std::string(desktop_entry), desktop_text(image)});
  return files;
}

util::Status owned_file(const Path& path) {
  if (auto st = storage::reject_links(path); !st) return st;
  auto content = storage::read(path, owned_file_limit);
  if (!content.ok()) {
    // Only a missing file counts as free; other read errors are refused, since the content could
    // not be checked. An empty file has no marker and is refused below as foreign.
    if (content.error().not_found()) return {};
    return failure(cannot_inspect_file_message);
  }
  if (content.value().starts_with(ownership_marker)) return {};
  return failure(foreign_file_message);
}

util::Result<std::string> command_output(util::ChildCommand child, const System& system) {
  // With no input the child cannot wait for someone to type. Its error text is dropped, so callers
  // see just the fixed messages or the reader's own error.
  child.input = util::ChildStream::null;
  child.output = util::ChildStream::pipe;
  child.error = util::ChildStream::null;
  auto started = util::spawn_child(child);
  if (!started) return failure(cannot_start_manager_message);
  auto output = sensor::child_output_progress(*started, {system.command_limit, system.command_output_limit});
  if (!output) return output.failure();
  if (!output->succeeded()) return failure(manager_refused_message);
  return std::move(output->bytes);
}

util::Status command(util::ChildCommand child, const System& system) {
  auto output = command_output(std::move(child), system);
  if (!output) return output.failure();
  return {};
}

namespace {

util::ChildCommand systemctl_command(const std::vector<std::string>& arguments, const System& system) {
  util::ChildCommand child;
  child.program = system.systemctl;
  child.arguments.push_back("--user");
  child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
  return child;
}

}  // namespace

util::Status systemctl(const std::vector<std::string>& arguments, const System& system) {
  return command(systemctl_command(arguments, system), system);
}

util::Result<std::string> systemctl_output(const std::vector<std::string>& arguments, const System& system) {
  return command_output(systemctl_command(arguments, system), system);
}

void stop_service(const storage::OperationLock& /*updater_lock*/, const System& system) {
  (void)systemctl({"stop", std::string(service_unit)}, system);
}

util::Status register_units(const Path& update_directory, const System& system) {
  auto files = registration(update_directory, system.environment);
  if (!files) return files.failure();
  // All three targets are checked before the first write, so one foreign file leaves the other two
  // untouched.
  for (const auto& file : *files) {
    if (auto st = owned_file(file.path); !st) return st;
  }
  // The service manager must answer before anything is written.
  if (auto st = systemctl({"show-environment"}, system); !st) return st;
  for (const auto& file : *files) {
    if (auto st = prepare_folder(file.path.parent_path()); !st) return st;
    // A failure here leaves the earlier files in place. They carry the marker, so a repeated call
    // passes owned_file and writes them again.
    if (auto st = storage::write(file.path, file.text, /*executable=*/false); !st) return st;
  }
  // The manager must read the new unit texts before the timer is enabled, or it could act on the
  // ones it had loaded.
  if (auto st = systemctl({"daemon-reload"}, system); !st) return st;
  return systemctl({"enable", "--now", std::string(timer_unit)}, system);
}

util::Status disable_for(const ProcessFacts& facts, uid_t effective_user, const System& system, std::ostream& out) {
  auto directory = storage::directory_for(effective_user, facts.data_home);
  if (!directory) return directory.failure();
  if (!managed_location(facts)) return failure(not_managed_message);
  // Held to the end so that no updater run or setup interleaves; released on every return.
  auto held = storage::lock(*directory, storage::updater_lock_file);
  if (!held) return held.failure();

  // Only the paths are used, but the whole plan must succeed, so a path that cannot be registered
  // stops disabling too.
  auto files = registration(*directory, system.environment);
  if (!files) return files.failure();
  // Only the units: a desktop entry of another installation does not stop updates being off.
  for (std::size_t i = 0; i < 2; ++i) {
    if (auto st = owned_file((*files)[i].path); !st) return st;
  }
  // Written ahead of the commands, so the marker stays even when systemctl fails and an error is
  // returned.
  if (auto st = storage::write(*directory / std::string(disabled_file), disabled_content, /*executable=*/false); !st) {
    return st;
  }
  // The timer goes first; were the service stopped before it, the timer could start it again in
  // between.
  if (auto st = systemctl({"disable", "--now", std::string(timer_unit)}, system); !st) return st;
  if (auto st = systemctl({"stop", std::string(service_unit)}, system); !st) return st;
  out << disabled_confirmation << '\n';
  out.flush();
  return {};
}

util::Status disable(std::ostream& out) { return disable_for(this_process(), ::geteuid(), System{}, out); }

}  // namespace halvenor::platform::updater::native::installation
