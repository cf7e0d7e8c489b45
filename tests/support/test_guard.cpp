// Runs one test command so that nothing it leaves behind can hold CTest up.
//
//   halvenor-test-guard PROGRAM [ARGS...]
//
// CTest waits until every holder of a test's output pipe has closed it, so a bus daemon, a
// service it activated, a web process or a helper that outlives the test turns a pass into a
// time-out. The guard starts the test in a process group of its own, with its output going
// through pipes the guard owns; when the test ends the whole group is killed, the output that
// is still buffered is passed on for a short while, and the guard exits with the test's
// status. Anything that left the group on purpose can only hold the guard's pipes, which are
// closed with the guard. Should the guard itself be killed, a sentinel ends the group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr auto kDrainAfterExit = std::chrono::seconds(3);

pid_t g_child = -1;

void forward_signal(int sig) {
  if (g_child > 0) ::kill(-g_child, sig);
}

void write_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= n;
  }
}

// Moves what is waiting on `from` to `to`; false once `from` is at its end.
bool pass_on(int from, int to) {
  char buffer[8192];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n > 0) {
    write_all(to, buffer, n);
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 2;
  }
  const pid_t parent = ::getpid();
  g_child = ::fork();
  if (g_child < 0) {
    std::perror("fork");
    return 2;
  }
  if (g_child == 0) {
    ::setpgid(0, 0);
    // Should the guard itself be killed (a CTest time-out), the test goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  ::setpgid(g_child, g_child);
  ::close(out[1]);
  ::close(err[1]);
  // CTest ends a test that ran out of time by killing the guard, which no handler can see.
  // A sentinel outside the group, with no stream of CTest's, waits for the guard to go and
  // then ends what is left of the test's group.
  int life[2];
  if (::pipe2(life, O_CLOEXEC) == 0) {
    const pid_t sentinel = ::fork();
    if (sentinel == 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(out[0]);
      ::close(err[0]);
      ::close(life[1]);
      ::setsid();
      char byte;
      while (::read(life[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::kill(-g_child, SIGKILL);
      ::_exit(0);
    }
    ::close(life[0]);
    // life[1] stays open until the guard ends, however it ends.
  }
  struct sigaction sa{};
  sa.sa_handler = forward_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const int to[2] = {1, 2};
  bool open[2] = {true, true};
  int status = 0;
  bool exited = false;
  std::chrono::steady_clock::time_point drain_until{};
  for (;;) {
    if (!exited) {
      const pid_t got = ::waitpid(g_child, &status, WNOHANG);
      if (got == g_child) {
        exited = true;
        // Whatever the test started and did not end is ended now.
        ::kill(-g_child, SIGKILL);
        drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
      }
    }
    if (!open[0] && !open[1]) {
      if (exited) break;
      ::usleep(10000);
      continue;
    }
    if (exited && std::chrono::steady_clock::now() >= drain_until) break;
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out[0] : err[0]) : -1;
    const int ready = ::poll(fds, 2, 50);
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (open[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) open[i] = pass_on(fds[i].fd, to[i]);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    // Report the test's death the way the test itself would have: by the same signal.
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return 1;
}
