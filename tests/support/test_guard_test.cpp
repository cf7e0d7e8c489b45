// The guard every test runs under: what a test leaves behind is ended with it, its output
// and status come through unchanged, and a guard killed at a time-out takes the test along.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
  Clock::duration took{};
};

// Reads a pipe to its end on a thread of its own.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  }) {}
  std::string take() {
    thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// Runs `sh -c script` under the guard; `while_running` may act on the guard's pid.
Outcome guarded(const std::string& script, void (*while_running)(pid_t) = nullptr) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> words{HALVENOR_TEST_GUARD, "/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto began = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  Drain out_drain(out[0]), err_drain(err[0]);
  if (rc == 0) {
    if (while_running) while_running(pid);
    ::waitpid(pid, &o.status, 0);
  }
  // The pipes reach their end only when nothing holds them any more.
  o.out = out_drain.take();
  o.err = err_drain.take();
  o.took = Clock::now() - began;
  return o;
}

std::string scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/guard-" + std::to_string(::getpid()) + "-" + name;
}

// Alive and not a zombie waiting for a late reaper.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::optional<pid_t> pid_in(const std::string& file, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(TestGuard, PassesOutputAndStatusOn) {
  const Outcome ok = guarded("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(WIFEXITED(ok.status));
  EXPECT_EQ(WEXITSTATUS(ok.status), 3);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  const Outcome crashed = guarded("kill -SEGV $$");
  ASSERT_TRUE(WIFSIGNALED(crashed.status));
  EXPECT_EQ(WTERMSIG(crashed.status), SIGSEGV);
}

TEST(TestGuard, WhatTheTestLeftHoldingItsOutputIsEnded) {
  const std::string pid_file = scratch("left");
  // A daemon-like leftover that keeps both streams open, as an activated service would.
  const Outcome o = guarded("sleep 300 & echo $! >" + pid_file + "; echo done");
  EXPECT_EQ(o.out, "done\n");
  EXPECT_LT(o.took, 20s) << "the leftover held the output";
  const auto leftover = pid_in(pid_file);
  ASSERT_TRUE(leftover);
  EXPECT_TRUE(gone_within(*leftover, 10s));
  ::unlink(pid_file.c_str());
}

TEST(TestGuard, AGuardKilledAtATimeOutTakesTheTestAlong) {
  static const std::string pid_file = scratch("killed");
  const Outcome o = guarded("sleep 300 & echo $! >" + pid_file + "; sleep 300", [](pid_t guard) {
    ASSERT_TRUE(pid_in(pid_file));
    ::kill(guard, SIGKILL);
  });
  EXPECT_TRUE(WIFSIGNALED(o.status));
  EXPECT_LT(o.took, 20s);
  const auto leftover = pid_in(pid_file);
  ASSERT_TRUE(leftover);
  EXPECT_TRUE(gone_within(*leftover, 10s));
  ::unlink(pid_file.c_str());
}

}  // namespace
