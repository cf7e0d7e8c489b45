#include "util/child_wait.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::util {
namespace {

using Clock = std::chrono::steady_clock;

// Without process descriptors (an old kernel, a filter that refuses them) an exit is noticed
// by looking again this often.
constexpr std::chrono::milliseconds kLookAgain{50};
constexpr const char* kReaperThreadName = "child-reaper";

int poll_timeout(Clock::duration wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// Reaps the child when it has ended. True when there is nothing left to wait for: reaped
// now, or no longer a child of this process.
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || r < 0;
}

class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void adopt(pid_t pid) {
    UniqueFd exit_fd = exit_descriptor(pid);
    std::lock_guard lock(mutex_);
    children_.push_back(Child{pid, std::move(exit_fd)});
    if (running_) {
      const std::uint64_t one = 1;
      if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (...) {
      // The child stays listed: the next hand-over starts the thread again.
    }
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd exit_fd;
  };

  void run() {
    (void)::pthread_setname_np(::pthread_self(), kReaperThreadName);
    for (;;) {
      std::vector<pollfd> fds;
      bool look_again = !wake_;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](const Child& c) { return reaped(c.pid); });
        if (children_.empty()) {
          running_ = false;
          return;
        }
        if (wake_) fds.push_back({wake_.get(), POLLIN, 0});
        // Only this thread removes children, so these descriptors stay open while it polls.
        for (const Child& c : children_) {
          if (c.exit_fd) fds.push_back({c.exit_fd.get(), POLLIN, 0});
          else look_again = true;
        }
      }
      (void)::poll(fds.data(), fds.size(), look_again ? static_cast<int>(kLookAgain.count()) : -1);
      std::uint64_t count = 0;
      if (wake_) (void)!::read(wake_.get(), &count, sizeof count);
    }
  }

  std::mutex mutex_;
  std::vector<Child> children_;
  bool running_ = false;
  UniqueFd wake_;
};

// Never destroyed: its thread may still be waiting when the process exits.
Reaper& reaper() {
  static Reaper* const instance = new Reaper();
  return *instance;
}

}  // namespace

// glibc 2.36 declares no pidfd_open, so the call goes to the kernel directly.
UniqueFd exit_descriptor(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

Result<std::optional<int>> wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  UniqueFd exit_fd = exit_descriptor(pid);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::optional<int>();
    pollfd fd{exit_fd.get(), POLLIN, 0};
    if (exit_fd) (void)::poll(&fd, 1, poll_timeout(left));
    else (void)::poll(nullptr, 0, poll_timeout(std::min<Clock::duration>(left, kLookAgain)));
  }
}

void reap_when_ended(pid_t pid) { reaper().adopt(pid); }

}  // namespace halvenor::util
