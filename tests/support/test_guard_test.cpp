// The guard every test runs under: everything a test started is ended with it, whatever group
// or session it moved to, nothing the test did not start is touched, its output and status come
// through unchanged, and a guard killed at a time-out still ends the test and its leftovers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/needs.hpp"
#include "support/scoped_env.hpp"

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
Outcome guarded(const std::string& script, const std::function<void(pid_t)>& while_running = {}) {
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

// A scratch path of this test process; removed with everything under it at the end of a test.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/guard-XXXXXX";
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string operator/(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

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
  for (;;) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A shell line that starts `sh -c 'echo $$ >FILE; exec sleep 300'` in a session of its own, from
// a child that has ended by the time the line is done: the test's grandchild, which still holds
// the test's output.
std::string escapee(const std::string& pid_file) {
  return "sh -c 'setsid sh -c \"echo \\$\\$ >" + pid_file + "; exec sleep 300\" & until [ -s " + pid_file +
         " ]; do sleep 0.01; done'";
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

// Whatever the test left, in its own group, in a session of its own or as a grandchild, is
// gone by the time the guard has ended: nothing lives on after the run.
TEST(TestGuard, EverythingTheTestLeftIsEndedBeforeTheGuardEnds) {
  Scratch scratch;
  const std::string in_group = scratch / "in-group", escaped = scratch / "escaped";
  const Outcome o = guarded("sleep 300 & echo $! >" + in_group + "; " + escapee(escaped) + "; echo done");
  ASSERT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(WEXITSTATUS(o.status), 0);
  EXPECT_EQ(o.out, "done\n");
  EXPECT_LT(o.took, 20s) << "a leftover held the output";
  for (const std::string& file : {in_group, escaped}) {
    const auto leftover = pid_in(file);
    ASSERT_TRUE(leftover) << file;
    EXPECT_FALSE(alive(*leftover)) << file;
  }
}

// A leftover is asked to stop before it is killed, so that it can take down what it keeps outside
// the run (a display server removes its socket in /tmp); one that does not stop is killed after
// the grace.
TEST(TestGuard, ALeftoverIsAskedToStopBeforeItIsKilled) {
  struct Case {
    const char* name;
    const char* on_term;
    bool cleans_up;
  };
  for (const Case& c : {Case{"a leftover that stops when asked", "echo cleaned >\"$1\"; exit 0", true},
                        Case{"a leftover that ignores SIGTERM", "", false}}) {
    Scratch scratch;
    const std::string pid_file = scratch / "leftover", cleaned = scratch / "cleaned";
    // Started in a session of its own; its pid is written once its answer to SIGTERM is set.
    const std::string leftover = std::string("setsid sh -c 'trap \"") + c.on_term + "\" TERM; echo $$ >\"$0\"; " +
                                 "while :; do sleep 0.05; done' " + pid_file + " " + cleaned + " &";
    const Outcome o = guarded(leftover + " until [ -s " + pid_file + " ]; do sleep 0.01; done; echo done");
    EXPECT_EQ(o.out, "done\n") << c.name << ": " << o.err;
    EXPECT_LT(o.took, 20s) << c.name;
    const auto pid = pid_in(pid_file, 0ms);
    ASSERT_TRUE(pid) << c.name;
    EXPECT_FALSE(alive(*pid)) << c.name << ": lived on after the guard";
    EXPECT_EQ(std::filesystem::exists(cleaned), c.cleans_up) << c.name << ": asked to stop before it was killed";
  }
}

// The test rig's private bus daemon runs in a process group of its own; a test that crashes
// leaves it behind.
TEST(TestGuard, ACrashedTestsPrivateBusIsEnded) {
  Scratch scratch;
  const std::string pid_file = scratch / "daemon";
  const Outcome o = guarded("TMPDIR=" + (scratch / "") + " exec " + HALVENOR_BUS_CRASH + " " + pid_file);
  ASSERT_TRUE(WIFSIGNALED(o.status)) << o.err;
  EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
  const auto daemon = pid_in(pid_file, 0ms);
  ASSERT_TRUE(daemon) << o.err;
  EXPECT_FALSE(alive(*daemon));
}

// A process the test did not start stays alive, even in a process group that carries the id of
// the test's own process, which is what a reused pid would look like.
TEST(TestGuard, AProcessTheTestDidNotStartIsLeftAlone) {
  Scratch scratch;
  const std::string test_pid = scratch / "test", go = scratch / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  pid_t outsider = -1;
  const Outcome o = guarded("echo $$ >" + test_pid + "; read line <" + go + "; echo done", [&](pid_t) {
    const auto test = pid_in(test_pid);
    ASSERT_TRUE(test);
    // Started here, by the process that runs the guard, and put into the test's group.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, *test);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char sleep[] = "/bin/sleep", seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    EXPECT_EQ(::posix_spawn(&outsider, argv[0], nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    std::ofstream(go) << "go\n";
  });
  EXPECT_EQ(o.out, "done\n");
  ASSERT_GT(outsider, 0);
  EXPECT_EQ(::getpgid(outsider), *pid_in(test_pid));
  EXPECT_TRUE(alive(outsider));
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
}

// CTest ends a test that ran out of time by killing the guard; the test and everything it left,
// in whatever group or session, still end.
TEST(TestGuard, AGuardKilledAtATimeOutTakesTheTestAlong) {
  Scratch scratch;
  const std::string test_pid = scratch / "test", in_group = scratch / "in-group", escaped = scratch / "escaped";
  const Outcome o = guarded(
      "echo $$ >" + test_pid + "; sleep 300 & echo $! >" + in_group + "; " + escapee(escaped) + "; sleep 300",
      [&](pid_t guard) {
        for (const std::string& file : {test_pid, in_group, escaped}) ASSERT_TRUE(pid_in(file)) << file;
        ::kill(guard, SIGKILL);
      });
  EXPECT_TRUE(WIFSIGNALED(o.status));
  EXPECT_LT(o.took, 20s);
  for (const std::string& file : {test_pid, in_group, escaped}) {
    const auto pid = pid_in(file);
    ASSERT_TRUE(pid) << file;
    EXPECT_TRUE(gone_within(*pid, 10s)) << file;
  }
}

// CTest ended from outside, by SIGTERM or SIGKILL, leaves its guards behind: each guard's
// test, and everything the test started, still ends, though the test is silent and writes
// nothing that could find CTest gone. The test is asked to stop first, so that it can take
// its folder with it; one that does not stop is ended outright after the grace.
TEST(TestGuard, ASilentTestEndsWithItsCaller) {
  struct Case {
    int signal;
    bool stops;  // whether the test stops when asked
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGKILL, true}, Case{SIGKILL, false}}) {
    const std::string row = std::string("caller ended by ") + sigabbrev_np(c.signal) +
                            (c.stops ? ", a test that stops when asked" : ", a test that ignores SIGTERM");
    Scratch scratch;
    const std::string guard_pid = scratch / "guard", test_pid = scratch / "test", in_group = scratch / "in-group",
                      escaped = scratch / "escaped", folder = scratch / "folder";
    // Asked to stop, the test says so (to a reader that has gone with the caller) and removes
    // its folder.
    const std::string on_term = c.stops ? "trap 'echo stopping; rm -rf " + folder + "; exit 143' TERM; " : "trap '' TERM; ";
    const std::string test = on_term + "mkdir " + folder + "; echo $$ >" + test_pid + "; sleep 300 & echo $! >" + in_group +
                             "; " + escapee(escaped) + "; wait";
    // The caller, as CTest is: the guard's parent, and the only reader of its output.
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    posix_spawn_file_actions_adddup2(&actions, output[0], 3);
    std::vector<std::string> words{"/bin/sh", "-c", "\"$0\" /bin/sh -c \"$1\" 3<&- & echo $! >\"$2\"; wait",
                                   HALVENOR_TEST_GUARD, test, guard_pid};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t caller = -1;
    ASSERT_EQ(::posix_spawn(&caller, argv[0], &actions, nullptr, argv.data(), environ), 0) << row;
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[0]);
    ::close(output[1]);

    std::vector<std::pair<const char*, pid_t>> suite;
    for (const auto& [name, file] : {std::pair{"guard", guard_pid}, std::pair{"test", test_pid},
                                     std::pair{"test's child", in_group}, std::pair{"test's escaped grandchild", escaped}}) {
      const auto pid = pid_in(file);
      EXPECT_TRUE(pid) << row << ": no " << name;
      if (pid) suite.emplace_back(name, *pid);
    }
    EXPECT_TRUE(std::filesystem::exists(folder)) << row;
    ::kill(caller, c.signal);
    ::waitpid(caller, nullptr, 0);
    const auto deadline = Clock::now() + 20s;
    for (const auto& [name, pid] : suite) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      EXPECT_TRUE(gone_within(pid, std::max(left, 0ms))) << row << ": the " << name << " lived on";
    }
    if (c.stops) {
      EXPECT_FALSE(std::filesystem::exists(folder)) << row << ": the test was not asked to stop";
    }
    // Whatever lived on ends with the guard's keeper, once the guard is gone.
    if (!suite.empty() && alive(suite.front().second)) ::kill(suite.front().second, SIGKILL);
  }
}

// The file at `path` as `stat` sees it, in words.
std::string file_state(const std::string& path) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0) return "absent";
  return "inode " + std::to_string(found.st_ino) + ", " + std::to_string(found.st_size) + " bytes, changed at " +
         std::to_string(found.st_mtim.tv_sec) + "." + std::to_string(found.st_mtim.tv_nsec);
}

// Every test CTest knows in this build runs under the guard: a test registered without it
// could leave anything behind.
TEST(TestGuard, EveryRegisteredTestRunsUnderIt) {
  // Every run of ctest, a listing too, writes the log of its folder's last run: the listing is
  // asked of a scratch folder that includes the tree, so the tree's own log stays that of the
  // run this test is part of (CTest writes it beside, and puts it in place at the run's end).
  const std::string log = std::string(HALVENOR_BUILD_DIR) + "/Testing/Temporary/LastTest.log";
  const std::string log_before = file_state(log);
  Scratch scratch;
  {
    std::ofstream file(scratch / "CTestTestfile.cmake");
    file << "subdirs(\"" << HALVENOR_BUILD_DIR << "\")\n";
    ASSERT_TRUE(file.good());
  }
  const std::string command = std::string(HALVENOR_CTEST) + " --test-dir " + (scratch / "") +
                              " --show-only=json-v1 2>/dev/null";
  std::FILE* ctest = ::popen(command.c_str(), "r");
  ASSERT_NE(ctest, nullptr);
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, ctest)) > 0;) text.append(buffer, n);
  ASSERT_EQ(::pclose(ctest), 0);
  const auto listing = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(listing.is_object() && listing.contains("tests")) << text.substr(0, 200);
  size_t seen = 0;
  for (const auto& test : listing["tests"]) {
    ++seen;
    const auto name = test.value("name", std::string());
    ASSERT_TRUE(test.contains("command") && !test["command"].empty()) << name;
    EXPECT_EQ(test["command"][0], HALVENOR_TEST_GUARD) << name;
  }
  EXPECT_GT(seen, 1u);
  EXPECT_EQ(file_state(log), log_before) << "the listing replaced the log of the tree's last run";
}

// A test that cannot be built here still shows: skipped on a developer's machine, failed with
// the sentence naming what is missing under CI=true.
TEST(TestGuard, AMissingTestSkipsOrFailsUnderCi) {
  struct Case {
    const char* ci;
    int status;
  };
  for (const Case& c : {Case{"", 77}, Case{"false", 77}, Case{"true", 1}}) {
    const Outcome o =
        guarded(std::string("CI=") + c.ci + " exec " + HALVENOR_TEST_MISSING + " 77 'frobnicate is not installed'");
    ASSERT_TRUE(WIFEXITED(o.status)) << c.ci;
    EXPECT_EQ(WEXITSTATUS(o.status), c.status) << c.ci;
    EXPECT_EQ(o.out.rfind("frobnicate is not installed", 0), 0u) << c.ci;
  }
}

void needs_what_is_missing() { HALVENOR_NEEDS(false, "frobnicate is not installed"); }

using halvenor::test::ScopedEnv;

TEST(TestGuard, AMissingToolFailsATestUnderCi) {
  ScopedEnv ci("CI", "true");
  EXPECT_FATAL_FAILURE(needs_what_is_missing(), "frobnicate is not installed");
}

// A part of a test that needs a missing tool is left out on a developer's machine and fails
// the test under CI=true, while the rest of the test still runs.
TEST(TestGuard, AMissingToolOfOnePartFailsTheTestUnderCi) {
  {
    ScopedEnv ci("CI", "true");
    bool ran = true;
    EXPECT_NONFATAL_FAILURE(ran = HALVENOR_PART_NEEDS(false, "frobnicate is not installed"),
                            "frobnicate is not installed (under CI=true every test must run)");
    EXPECT_FALSE(ran);
    EXPECT_TRUE(HALVENOR_PART_NEEDS(true, "frobnicate is not installed"));
  }
  ScopedEnv ci("CI", "");
  EXPECT_FALSE(HALVENOR_PART_NEEDS(false, "frobnicate is not installed"));
}

// Programs are named with their package when they cannot be run: by path, or by name as the
// shell looks for them in PATH.
TEST(TestGuard, MissingProgramsAreNamedWithTheirPackage) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("needs-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "runnable") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "runnable", std::filesystem::perms::owner_all);
  std::ofstream(dir / "plain") << "";
  ScopedEnv path("PATH", "/nonexistent::" + dir.native());
  EXPECT_EQ(halvenor::test::missing_programs({{"runnable", "a"}, {"/bin/sh", "dash"}}), "");
  EXPECT_EQ(halvenor::test::missing_programs({{"plain", "p"}, {"runnable", "a"}, {"absent", "q"},
                                               {(dir / "absent").c_str(), "r"}}),
            "plain (package p), absent (package q), " + (dir / "absent").native() + " (package r)");
  std::filesystem::remove_all(dir);
}

}  // namespace
