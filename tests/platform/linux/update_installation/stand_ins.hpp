#pragma once
// Stand-ins for what the installation reaches outside the process: an environment of our own,
// and programs in place of the user service manager's tools that record each call.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/update_installation/installation.hpp"
#include "temp_tree.hpp"

namespace halvenor::test {

// Variables by name; a name that is absent is unset.
class FakeEnvironment {
 public:
  FakeEnvironment() = default;
  explicit FakeEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  void set(const std::string& name, const std::string& value) { values_[name] = value; }
  void unset(const std::string& name) { values_.erase(name); }
  // The returned lookup refers to this object, which must outlive it.
  platform::updater::native::installation::Environment lookup() const {
    return [this](const char* name) -> const char* {
      auto it = values_.find(name);
      return it == values_.end() ? nullptr : it->second.c_str();
    };
  }

 private:
  std::map<std::string, std::string> values_;
};

// A shell script that appends its arguments to a record file, one call per line with the
// arguments separated by 0x1F, then runs `tail` (its exit status is the script's).
class RecordingProgram {
 public:
  RecordingProgram(const fs::path& folder, const std::string& name, const std::string& tail = "exit 0")
      : path_(folder / name), record_(folder / (name + ".calls")) {
    put_file(path_,
             "#!/bin/sh\n"
             "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '" + record_.native() + "'\n" +
                 tail + "\n",
             0700);
  }
  const fs::path& path() const { return path_; }

  // Every call so far, each as its list of arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result;
    std::string text = file_text(record_);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::vector<std::string> call;
      std::string line = text.substr(start, end - start);
      std::size_t from = 0;
      for (std::size_t sep; (sep = line.find('\x1f', from)) != std::string::npos; from = sep + 1) {
        call.push_back(line.substr(from, sep - from));
      }
      result.push_back(std::move(call));
      start = end + 1;
    }
    return result;
  }

 private:
  fs::path path_;
  fs::path record_;
};

// The tail of a systemd-run stand-in: it starts a "window" that comes up as a window does (it
// takes window.lock and, staying, clears the note of its start), holds it for a moment and
// ends; detached from the output the installation reads. Given a `gate`, the window comes up
// only once no one holds that file's lock.
inline std::string window_stand_in(const fs::path& update_dir, const fs::path& gate = {}) {
  const auto quoted = [](const fs::path& path) { return "'" + path.native() + "'"; };
  const std::string window = "flock -w 5 " + quoted(update_dir / "window.lock") + " sh -c \"rm -f " +
                             quoted(update_dir / "relaunched") +
                             "; exec sleep 0.3\"";
  const std::string started = gate.empty() ? window : "{ flock -s " + quoted(gate) + " true && " + window + "; }";
  return started + " </dev/null >/dev/null 2>&1 &\nexit 0";
}

// The same window, with a systemd-run that returns only once its window is up and has looked
// for the note of its start (or could not come up): whatever the starter does once its call
// returns comes after the window.
inline std::string window_up_before_return_stand_in(const fs::path& update_dir) {
  const auto quoted = [](const fs::path& path) { return "'" + path.native() + "'"; };
  return "up=\"$(dirname \"$0\")/window-up.$$\"\nmkfifo \"$up\" || exit 1\n"
         "{ flock -w 5 " + quoted(update_dir / "window.lock") + " sh -c \"rm -f " + quoted(update_dir / "relaunched") +
         "; echo up > '$up'; exec sleep 0.3\" || echo none > \"$up\"; } </dev/null >/dev/null 2>&1 &\n"
         "read answer < \"$up\"\nrm -f \"$up\"\nexit 0";
}

}  // namespace halvenor::test
