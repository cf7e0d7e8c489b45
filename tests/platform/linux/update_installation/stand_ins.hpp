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

// The tail of a systemctl stand-in that plays the update service the way the user manager
// does: its sub-state is kept in the file `unit` ("dead" when there is none). A start while it
// waits to restart after a failed run only waits ("start waits"); a stop then just ends the
// wait. The sub-state "due" is a restart delay that ends with the next call: the manager then
// begins a run, which takes "updater.lock" of `update_dir` first and ends when the lock is busy,
// arming the delay again; a look at the service in that call still finds the run begun
// ("start"). A run is at work only once it holds the lock, so one the caller's hold kept out is
// not. What each call did to the service goes to `unit` + ".outcome" ("run began", "a restarted
// run found updater.lock busy", "start waits", "killed a run"), and each verb, with whether the
// lock was held meanwhile ("held", "free"), to `unit` + ".verbs".
inline std::string service_stand_in(const fs::path& unit, const fs::path& update_dir) {
  const auto quoted = [](const fs::path& path) { return "'" + path.native() + "'"; };
  const std::string outcome = quoted(unit.native() + ".outcome");
  return "unit=" + quoted(unit) + "\n"
         "now=$(cat \"$unit\" 2>/dev/null || echo dead)\n"
         // Read from /proc/locks: a probe of the lock could meet the caller's own attempt at it.
         "lock=$(printf ' %02x:%02x:%s ' $(stat -c '%Hd %Ld %i' " + quoted(update_dir / "updater.lock") + "))\n"
         "if grep -q \"^[0-9]*: FLOCK .*$lock\" /proc/locks; then lock=held; else lock=free; fi\n"
         "echo \"$2 $lock\" >> " + quoted(unit.native() + ".verbs") + "\n"
         "seen=$now\n"
         "if [ \"$now\" = due ]; then\n"
         "  seen=start\n"
         "  if [ $lock = held ]; then now=auto-restart; echo 'a restarted run found updater.lock busy' >> " + outcome + "\n"
         "  else now=running; echo 'run began' >> " + outcome + "; fi\n"
         "  echo \"$now\" > \"$unit\"\n"
         "fi\n"
         "at_work() { case $now in start|running) [ $lock = held ] || echo 'killed a run' >> " + outcome + ";; esac; }\n"
         "case $2 in\n"
         "show) [ \"$3\" = --property=SubState ] && echo \"$seen\";;\n"
         "stop) at_work; echo dead > \"$unit\";;\n"
         "restart) at_work; echo start > \"$unit\"; echo 'run began' >> " + outcome + ";;\n"
         "start) case $now in\n"
         "  auto-restart) echo 'start waits' >> " + outcome + ";;\n"
         "  start|running) ;;\n"
         "  *) echo start > \"$unit\"; echo 'run began' >> " + outcome + ";;\n"
         "  esac;;\n"
         "esac\nexit 0";
}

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
// returns comes after the window. The window stays, holding "window.lock" as an open window
// does, until no one holds the lock of `gate`: the test lets it go, never a clock.
inline std::string window_up_before_return_stand_in(const fs::path& update_dir, const fs::path& gate) {
  const auto quoted = [](const fs::path& path) { return "'" + path.native() + "'"; };
  return "up=\"$(dirname \"$0\")/window-up.$$\"\nmkfifo \"$up\" || exit 1\n"
         "{ flock -w 5 " + quoted(update_dir / "window.lock") + " sh -c \"rm -f " + quoted(update_dir / "relaunched") +
         "; echo up > '$up'; exec flock -s " + quoted(gate) + " true\" || echo none > \"$up\"; } "
         "</dev/null >/dev/null 2>&1 &\n"
         "read answer < \"$up\"\nrm -f \"$up\"\nexit 0";
}

}  // namespace halvenor::test
