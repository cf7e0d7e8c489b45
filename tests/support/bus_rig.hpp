#pragma once
// Test rig for code that talks D-Bus: a private session bus per test and helper programs
// driven line by line over pipes. Header-only so any test folder can include it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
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

  void stop() {
    if (pid_ <= 0) return;
    close(to_child_);
    close(from_child_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

// A session bus of this test alone, made the process's session bus. Must be created
// before anything connects to the session bus.
class PrivateBus {
 public:
  PrivateBus() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string listen = std::string("--address=unix:tmpdir=") + (tmp ? tmp : "/tmp");
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                             "--nopidfile", "--print-address=1", listen});
    auto address = daemon_->line();
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = *address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  const std::string& address() const { return address_; }
  // Ends the bus while clients are still connected.
  void shut_down() { daemon_.reset(); }

 private:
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
