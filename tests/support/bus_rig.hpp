#pragma once
// Test rig for code that talks D-Bus: a private session bus per test and helper programs
// driven line by line over pipes. Header-only so any test folder can include it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace halvenor::test {

// A child process with its standard input and output piped to us.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Its diagnostics go to a file of ours, never to the test's own output: CTest waits for
    // every holder of that pipe, and a bus daemon hands its streams on to what it starts.
    const char* tmp = std::getenv("TMPDIR");
    errors_ = open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (errors_ >= 0) {
      posix_spawn_file_actions_adddup2(&fa, errors_, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // Its own process group, so that whatever it starts in turn is ended with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    fcntl(from_child_, F_SETFL, O_NONBLOCK);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { stop(); }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    if (write(to_child_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      throw std::runtime_error("write to helper");
    }
  }

  // The next line from the child, pumping `context` (may be null) while waiting.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                   GMainContext* context = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (context) while (g_main_context_iteration(context, FALSE)) {}
      pollfd p{from_child_, POLLIN, 0};
      poll(&p, 1, 5);
      char chunk[4096];
      const ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
      if (n == 0 && buffer_.find('\n') == std::string::npos) return std::nullopt;
    }
  }

  // Reads lines until one starts with `prefix`; gives it.
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10),
                                           GMainContext* context = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    context);
      if (!l) return std::nullopt;
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }

  // Ends the child and everything left in its process group.
  void stop() {
    if (pid_ <= 0) return;
    close(to_child_);
    close(from_child_);
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (errors_ >= 0) {
      close(errors_);
      errors_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

  // What the child wrote to its standard error so far.
  std::string errors() const {
    std::string text;
    if (errors_ < 0) return text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(errors_, chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int errors_ = -1;
  std::string buffer_;
};

// The configuration of a session bus listening in `socket_dir` that starts nothing by itself:
// its only service directory is `service_dir`, so what the machine has installed (a
// notification daemon, the accessibility registry, ...) is never activated on it.
inline std::string private_bus_config(const std::string& socket_dir, const std::string& service_dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <keep_umask/>\n"
         "  <listen>unix:tmpdir=" + socket_dir + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" + service_dir + "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// A session bus of this test alone, made the process's session bus. Must be created
// before anything connects to the session bus. It activates nothing but what the test puts
// in `service_directory()`.
class PrivateBus {
 public:
  PrivateBus() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string tmpdir = tmp && *tmp ? tmp : "/tmp";
    std::string dir = tmpdir + "/halvenor-bus.XXXXXX";
    if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make the bus folder");
    dir_ = dir;
    services_ = dir_ + "/services";
    if (mkdir(services_.c_str(), 0700) != 0) throw std::runtime_error("cannot make the service folder");
    const std::string config = dir_ + "/session.conf";
    const std::string text = private_bus_config(tmpdir, services_);
    const int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("cannot write the bus configuration");
    }
    close(fd);
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                             "--nopidfile", "--print-address=1"});
    auto address = daemon_->line();
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon gave no address: " + daemon_->errors());
    address_ = *address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    daemon_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t daemon_pid() const { return daemon_ ? daemon_->pid() : -1; }
  // Where a test puts the service files of what it wants this bus to activate.
  const std::string& service_directory() const { return services_; }
  // Ends the bus while clients are still connected.
  void shut_down() { daemon_.reset(); }

 private:
  std::string dir_;
  std::string services_;
  std::optional<Helper> daemon_;
  std::string address_;
};

// Iterates `context` until `done` holds or the limit passes.
inline bool pump_until(GMainContext* context, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_main_context_iteration(context, FALSE);
    g_usleep(1000);
  }
  return true;
}

}  // namespace halvenor::test
