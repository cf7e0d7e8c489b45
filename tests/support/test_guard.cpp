// Runs one test command so that everything it started ends with it, and nothing else is touched.
//
//   halvenor-test-guard PROGRAM [ARGS...]
//
// CTest waits until every holder of a test's output pipe has closed it, so a bus daemon, a
// service it activated, a web process or a helper that outlives the test turns a pass into a
// time-out, or lives on after the run. The test therefore runs below a keeper, a child
// subreaper: whatever the test leaves behind, in whatever process group or session it moved
// to, becomes the keeper's child once its own parent is gone. When the test ends, the keeper
// asks its children to stop, and after a grace kills them until it has none left. It only ever
// signals its own children, which nobody but itself can reap, so no pid it signals can have
// been handed to someone else.
//
// The guard (the process CTest started) passes the output on, forwards a termination request to
// the keeper and exits with the test's status once the keeper is done. Should the guard itself
// be killed, the keeper sees the guard's end of a pipe close and ends everything just the same:
// it asks the test to stop, as CTest would, and after a grace kills whatever is left. Should
// CTest go without a word (ended from outside, by any signal), the guard finds itself given to
// another parent and goes too, so that a silent test is not left running for nobody.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>

namespace {

// Output that is still on its way when the keeper is done, say from a process that handed the
// pipe to one the keeper cannot see, is passed on for this long at most.
constexpr auto kDrainAfterEnd = std::chrono::seconds(3);
// How long a test asked to stop because nobody waits for it any more, or what a test left behind,
// may take to end by itself (a browser suite closes its browser and removes its folders, a display
// server its socket) before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);
// How often the guard looks whether its caller is still there.
constexpr int kLookMs = 50;
// How long a round of killing waits for one of the killed to be reported before it looks again.
constexpr struct timespec kKillRound = {0, 20'000'000};
constexpr const char* kLostStatus = "halvenor-test-guard: the test's keeper ended without the test's status\n";

// The keeper while its pid is surely its own: cleared before the keeper is reaped.
volatile sig_atomic_t g_keeper = -1;

void forward_signal(int sig) {
  const pid_t keeper = g_keeper;
  if (keeper > 0) ::kill(keeper, sig);
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Moves what is waiting on `from` to `to`; false once `from` is at its end.
bool pass_on(int from, int to) {
  char buffer[8192];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n > 0) {
    write_all(to, buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The processes whose parent is `parent` right now.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (name) state ppid ...": the name may hold anything, so read from its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Ends and reaps every child of this process, and the children that come to it as their parents
// die, until none is left. Each is first asked to stop (SIGTERM, once), so that it can take down
// what it keeps outside the run (a display server's socket in /tmp, a folder); whatever is still
// there after `grace` is killed. `asked` were asked already. SIGCHLD must be blocked. A child is
// this process's to reap alone, so its pid stays its own, alive or not, until it is reaped here.
void end_every_child(std::chrono::steady_clock::duration grace, std::vector<pid_t> asked = {}) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const auto kill_from = std::chrono::steady_clock::now() + grace;
  for (;;) {
    pid_t got;
    while ((got = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
      // Its pid may come back as another process's.
      std::erase(asked, got);
    }
    if (got < 0 && errno == ECHILD) return;
    const bool killing = std::chrono::steady_clock::now() >= kill_from;
    const std::vector<pid_t> children = children_of(::getpid());
    size_t refused = 0;
    for (const pid_t child : children) {
      if (killing) {
        if (::kill(child, SIGKILL) != 0 && errno == EPERM) ++refused;
      } else if (std::find(asked.begin(), asked.end(), child) == asked.end()) {
        ::kill(child, SIGTERM);
        asked.push_back(child);
      }
    }
    // A child that changed its identity (a set-user-id program) cannot be ended from here.
    if (killing && !children.empty() && refused == children.size()) return;
    ::sigtimedwait(&chld, nullptr, &kKillRound);
  }
}

// The keeper: starts the test below itself, collects what the test leaves behind, and ends
// it all when the test ends or the guard goes. Gives its own exit status.
// `readers` are the guard's ends of the test's output, kept here for when the guard is gone.
int keep(char** argv, const sigset_t& watched, const sigset_t& test_mask, int out, int err, const int (&readers)[2],
         int status_to_guard, int guard_alive) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The keeper never holds CTest's streams: only the test's own pipes lead there.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, 1);
  ::dup2(null, 2);
  // The guard blocked these before the keeper was forked; they arrive here as reads.
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) {
    const std::string text = std::string("cannot watch the test: ") + std::strerror(errno) + "\n";
    write_all(err, text.data(), text.size());
    return 1;
  }

  const pid_t keeper = ::getpid();
  const pid_t test = ::fork();
  if (test == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::sigprocmask(SIG_SETMASK, &test_mask, nullptr);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  if (test < 0) {
    const std::string text = std::string("cannot start the test: ") + std::strerror(errno) + "\n";
    write_all(err, text.data(), text.size());
    return 1;
  }
  ::setpgid(test, test);
  ::close(out);
  ::close(err);
  // The status goes to a guard that may be gone by then; the test keeps the usual SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  bool test_ended = false;
  bool guard_gone = false;
  std::chrono::steady_clock::time_point stop_by{};
  // Once the guard is gone, what the test writes as it stops is read here and dropped, so that
  // its last words do not end it (SIGPIPE) before it has cleaned up.
  int dropping[2] = {-1, -1};
  while (!test_ended) {
    int wait_ms = -1;
    if (guard_gone) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop_by - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[4] = {{signals, POLLIN, 0}, {guard_gone ? -1 : guard_alive, POLLIN, 0}, {dropping[0], POLLIN, 0},
                     {dropping[1], POLLIN, 0}};
    const int ready = ::poll(fds, 4, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[1].revents != 0) {
      // The guard is gone: nobody waits for the test any more. It is asked to stop, as a caller
      // that stops it would, so that it can clean up; what it leaves is ended below.
      guard_gone = true;
      stop_by = std::chrono::steady_clock::now() + kStopGrace;
      dropping[0] = readers[0];
      dropping[1] = readers[1];
      ::kill(test, SIGTERM);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      char dropped[8192];
      if (fds[2 + i].revents != 0 && ::read(dropping[i], dropped, sizeof dropped) == 0) dropping[i] = -1;
    }
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo != SIGCHLD) {
      // A request to stop, passed on to the test alone: its group may hold a process the test
      // did not start. Whatever the test leaves when it stops is ended below.
      ::kill(test, static_cast<int>(info.ssi_signo));
      continue;
    }
    // Reap the test and whatever of its leftovers ended meanwhile.
    int reaped_status = 0;
    pid_t got;
    while ((got = ::waitpid(-1, &reaped_status, WNOHANG)) > 0) {
      if (got == test) {
        status = reaped_status;
        test_ended = true;
      }
    }
  }
  if (test_ended && !guard_gone) write_all(status_to_guard, reinterpret_cast<const char*>(&status), sizeof status);
  // A test still running once nobody waits for it was asked to stop, and had its grace.
  end_every_child(kStopGrace, guard_gone && !test_ended ? std::vector<pid_t>{test} : std::vector<pid_t>{});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int out[2], err[2], status[2], alive[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0 ||
      ::pipe2(alive, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 2;
  }
  // Should the keeper die before the test's leftovers, they come here and are ended here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The caller: CTest. Once it is gone, this process is given to another parent.
  const pid_t caller = ::getppid();
  // Blocked before the keeper exists, so that none of them can end it before it watches them.
  sigset_t watched, requests, original;
  sigemptyset(&watched);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigemptyset(&requests);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&requests, sig);
  ::sigprocmask(SIG_BLOCK, &watched, &original);

  const pid_t keeper = ::fork();
  if (keeper < 0) {
    std::perror("fork");
    return 2;
  }
  if (keeper == 0) {
    ::close(status[0]);
    ::close(alive[1]);
    const int readers[2] = {out[0], err[0]};
    ::_exit(keep(argv + 1, watched, original, out[1], err[1], readers, status[1], alive[0]));
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  ::close(alive[0]);
  // alive[1] stays open until the guard ends, however it ends.
  g_keeper = keeper;
  struct sigaction sa{};
  sa.sa_handler = forward_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigprocmask(SIG_UNBLOCK, &requests, nullptr);
  // Without a process descriptor the keeper's end is noticed at the next look. (glibc 2.36
  // declares pidfd_open without C linkage, so the call goes to the kernel directly.)
  const int keeper_fd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));

  const int from[2] = {out[0], err[0]};
  const int to[2] = {1, 2};
  bool open[2] = {true, true};
  bool ended = false;
  std::chrono::steady_clock::time_point drain_until{};
  for (;;) {
    siginfo_t gone{};
    if (!ended && ::waitid(P_PID, keeper, &gone, WEXITED | WNOHANG | WNOWAIT) == 0 && gone.si_pid == keeper) {
      ended = true;
      g_keeper = -1;
      ::waitpid(keeper, nullptr, 0);
      end_every_child(kStopGrace);
      drain_until = std::chrono::steady_clock::now() + kDrainAfterEnd;
    }
    if (ended && ((!open[0] && !open[1]) || std::chrono::steady_clock::now() >= drain_until)) break;
    // Nobody waits for the test's status or output any more: the keeper, seeing this process
    // go, stops the test and ends everything it started.
    if (!ended && ::getppid() != caller) return 1;
    pollfd fds[3] = {{open[0] ? from[0] : -1, POLLIN, 0},
                     {open[1] ? from[1] : -1, POLLIN, 0},
                     {ended ? -1 : keeper_fd, POLLIN, 0}};
    if (::poll(fds, 3, kLookMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (open[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) open[i] = pass_on(from[i], to[i]);
    }
  }

  int test_status = 0;
  if (::read(status[0], &test_status, sizeof test_status) != static_cast<ssize_t>(sizeof test_status)) {
    write_all(2, kLostStatus, std::strlen(kLostStatus));
    return 1;
  }
  if (WIFEXITED(test_status)) return WEXITSTATUS(test_status);
  if (WIFSIGNALED(test_status)) {
    // Report the test's death the way the test itself would have: by the same signal.
    ::signal(WTERMSIG(test_status), SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::kill(::getpid(), WTERMSIG(test_status));
    return 128 + WTERMSIG(test_status);
  }
  return 1;
}
