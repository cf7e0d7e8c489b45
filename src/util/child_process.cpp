/*
 * Starts child processes with posix_spawn and ends them with a kill and a wait, keeping pid, wait
 * status and pipe ends together in one movable Child. spawn_child queues the stream actions, then
 * the closing of other descriptors, and prepares signals, arguments and environment before it
 * spawns, so a failure leaves no process behind. After that the reaped flag decides: try_wait and
 * stop_child set it once the child is collected, and the destructor and move assignment call
 * stop_child while it is unset.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "util/ignored_signals.hpp"
#include "util/os_error.hpp"

extern char** environ;

namespace halvenor::util {
namespace {

// Pipe ends at 0, 1 or 2 would collide with the child's standard streams (a dup2 onto
// itself keeps close-on-exec), which can happen when the console runs without them.
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  // With 3 and 4 in use, a descriptor at 1 is duplicated to 5; the original closes with the
  // parameter `fd`.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(last_os_error_text());
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  // Both ends are owned at once, so either early return below closes them.
  UniqueFd r(fds[0]), w(fds[1]);
  auto r2 = above_standard_streams(std::move(r));
  if (!r2) return r2.failure();
  auto w2 = above_standard_streams(std::move(w));
  if (!w2) return w2.failure();
  return Pipe{std::move(*r2), std::move(*w2)};
}

// The flag belongs to the open file description, and each pipe end has its own, so the child's end
// stays blocking.
Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_os_error_text());
  return {};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

// The source keeps pid -1 and counts as reaped, so its destructor has nothing to kill.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far must be killed and reaped before its pid is overwritten, or it would
    // stay behind unowned.
    if (pid_ > 0 && !reaped_) stop_child(*this);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) stop_child(*this);
}

Result<std::optional<int>> Child::try_wait() {
  // Once reaped, the pid may belong to another process, so the stored status answers without a new
  // waitpid.
  if (reaped_) return std::optional<int>(status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_os_error_text());
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  status_ = status;
  return std::optional<int>(status);
}

Result<Child> spawn_child(const ChildCommand& command) {
  SpawnSetup setup;
  Pipe in, out, err;
  UniqueFd child_in, child_out, child_err;
  int rc = 0;

  auto stream_action = [&](ChildStream stream, int target, bool child_reads, Pipe& pipe,
                           UniqueFd& console_end) -> Status {
    switch (stream) {
      case ChildStream::inherit:
        return {};
      case ChildStream::null:
        rc = ::posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null",
                                                child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case ChildStream::pipe: {
        auto p = make_pipe();
        if (!p) return p.failure();
        pipe = std::move(*p);
        UniqueFd& child_end = child_reads ? pipe.read : pipe.write;
        // Only the child's end stays in `pipe` and closes when spawn_child returns; a write end
        // kept open here would stop readers of the output from ever seeing its end.
        console_end = std::move(child_reads ? pipe.write : pipe.read);
        if (auto s = set_nonblocking(console_end.get()); !s) return s;
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, child_end.get(), target);
        break;
      }
    }
    if (rc != 0) return fail(os_error_text(rc));
    return {};
  };

  if (auto s = stream_action(command.input, 0, true, in, child_in); !s) return s.failure();
  if (auto s = stream_action(command.output, 1, false, out, child_out); !s) return s.failure();
  if (auto s = stream_action(command.error, 2, false, err, child_err); !s) return s.failure();
  // Actions run in the order added, so this must follow the dup2 calls, whose source descriptors
  // all lie above 2.
  rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (rc != 0) return fail(os_error_text(rc));

  // Ignored signals and the signal mask survive an exec, so both are reset explicitly.
  const sigset_t defaults = console_ignored_signals();
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Built before the spawn, so the child never sees a half-changed environment of ours.
  std::vector<char*> envp;
  if (!command.environment.empty()) {
    // "LANG=C" gives "LANG"; an entry without "=" is its own name.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view inherited = *e;
      bool replaced = false;
      for (const std::string& added : command.environment) {
        if (name_of(added) == name_of(inherited)) replaced = true;
      }
      if (!replaced) envp.push_back(*e);
    }
    for (const std::string& added : command.environment) envp.push_back(const_cast<char*>(added.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // `envp` is empty only when no entries were given; otherwise it holds at least the closing null.
  rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions_, &setup.attr_, argv.data(),
                     envp.empty() ? environ : envp.data());
  if (rc != 0) return fail(os_error_text(rc));

  Child child;
  child.pid_ = pid;
  child.input_ = std::move(child_in);
  child.output_ = std::move(child_out);
  child.error_ = std::move(child_err);
  // The child's ends of the pipes close here, with the Pipe objects.
  return child;
}

void stop_child(Child& child) {
  if (child.pid_ <= 0 || child.reaped_) {
    child.input_.reset();
    return;
  }
  ::kill(child.pid_, SIGKILL);
  child.input_.reset();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid failed, so this pid is never signalled or waited for again.
  child.reaped_ = true;
  if (r == child.pid_) child.status_ = status;
}

bool exited_successfully(int wait_status) {
  // A child killed by a signal fails the first test, an exit with code 3 the second.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

}  // namespace halvenor::util
