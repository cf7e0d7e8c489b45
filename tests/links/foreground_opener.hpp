#pragma once
// A stand-in opener that behaves like a browser run in the foreground: it records its target,
// stays running until the test lets it go (as the user closing the browser), and then exits
// with status 1. Whatever happens in the test, it is let go and waited for at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace halvenor::test {

class ForegroundOpener {
 public:
  // Writes "xdg-open" into `bin` (which the test puts first on PATH); its records go to `dir`.
  ForegroundOpener(const std::filesystem::path& bin, const std::filesystem::path& dir)
      : pid_file_(dir / "opener-pid"), release_(dir / "opener-release"), target_file_(dir / "opener-target") {
    ::mkfifo(release_.c_str(), 0600);
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open", std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << target_file_.string() << "'\necho $$ > '" << pid_file_.string()
        << ".tmp' && mv '" << pid_file_.string() << ".tmp' '" << pid_file_.string() << "'\nread line < '"
        << release_.string() << "'\nexit 1\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  }
  ~ForegroundOpener() {
    if (auto p = pid(std::chrono::milliseconds(0))) {
      release();
      if (!gone(*p, std::chrono::seconds(10))) ::kill(*p, SIGKILL);
    }
  }
  ForegroundOpener(const ForegroundOpener&) = delete;
  ForegroundOpener& operator=(const ForegroundOpener&) = delete;

  // The running opener's process id, once it has started.
  std::optional<pid_t> pid(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(pid_file_);
      long value = 0;
      if (in >> value && value > 0) return static_cast<pid_t>(value);
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string target() const {
    std::ifstream in(target_file_);
    std::string line;
    std::getline(in, line);
    return line;
  }

  // Running (or ended but not yet reaped: a zombie counts as running here).
  static bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

  // The user closes the browser: the opener ends with a failure status.
  void release() {
    if (released_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Without a reader yet (the opener has not reached its read) this fails at once.
      const int fd = ::open(release_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "\n", 1);
        ::close(fd);
        released_ = true;
        return;
      }
      if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Whether the process has ended and been reaped (by whoever its parent is) within `limit`.
  static bool gone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (exists(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::filesystem::path pid_file_;
  std::filesystem::path release_;
  std::filesystem::path target_file_;
  bool released_ = false;
};

}  // namespace halvenor::test
