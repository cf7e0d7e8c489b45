#pragma once
// Runs the real console executable as a child of the test: standard streams into files,
// the environment with chosen changes, bounded waits, and no process left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvenor::testing {

inline std::filesystem::path console_executable() { return std::filesystem::path(HALVENOR_BUILD_DIR) / "halvenor-desktop"; }

inline std::filesystem::path scratch_directory(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Exited {
  int status = -1;  // the exit code, or -1 when ended by a signal
  std::string out;
  std::string err;
};

class ConsoleProcess {
 public:
  // `env`: a value sets the variable, none removes it; the rest is the test's environment.
  ConsoleProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                 std::filesystem::path program = console_executable())
      : dir_(scratch_directory("console-run")) {
    std::vector<std::string> argv_words{program.string()};
    argv_words.insert(argv_words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name)) env_words.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_words.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that whatever it starts can be ended with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ConsoleProcess() {
    kill_now();
    // What the console left behind when it ended on its own (a sensor child, a web process)
    // is still in its group.
    if (started()) ::kill(-pid_, SIGKILL);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running() const { return started() && !exited_; }
  std::string err_so_far() const { return read_text(dir_ / "err"); }

  // Waits until the process ends or the limit passes; none on the limit (it still runs).
  std::optional<Exited> wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!started()) return std::nullopt;
    return Exited{status_, read_text(dir_ / "out"), read_text(dir_ / "err")};
  }

  // Ends the process and everything in its group, then reaps it.
  void kill_now() {
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    status_ = -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace halvenor::testing
