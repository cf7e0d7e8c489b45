#include "activity_log/activity_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "halvenor/build_identity.hpp"
#include "local_dashboard/second_account.hpp"
#include "util/ignored_signals.hpp"
#include "util/unique_fd.hpp"
#include "temp_dir.hpp"

using namespace halvenor;
using nlohmann::json;

namespace {

std::string version() { return std::string(build::version); }

}  // namespace

TEST(ActivityLog, RequestLinesHaveSortedKeysAndOutcome) {
  TempDir dir;
  const auto logs = dir.path() / "nested" / "logs";
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  activity_log::record_request(logs, "proxy.save", start, util::Result<json>(json{{"a", 1}}));
  activity_log::record_request(logs, "status", start, util::Result<json>(util::fail("The sensor operation failed.")));

  const auto lines = read_lines(logs / "desktop.log");
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix_ok = "{\"action\":\"proxy.save\",\"at\":";
  EXPECT_EQ(lines[0].rfind(prefix_ok, 0), 0u) << lines[0];
  const json ok = json::parse(lines[0]);
  EXPECT_EQ(ok["error"], nullptr);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["version"], version());
  EXPECT_TRUE(ok["ms"].is_number_unsigned());
  EXPECT_GE(ok["ms"].get<std::uint64_t>(), 1500u);
  EXPECT_TRUE(ok["at"].is_number_unsigned());
  // Key order is the byte order of the names, written compactly.
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "at", "error", "ms", "ok", "version"}));
  EXPECT_EQ(ok.dump(), lines[0]);

  const json failed = json::parse(lines[1]);
  EXPECT_EQ(failed["error"], "The sensor operation failed.");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["action"], "status");
}

TEST(ActivityLog, WithoutDirectoryNothingIsLogged) {
  EmptySurroundings around;
  activity_log::record_request(std::nullopt, "status", std::chrono::steady_clock::now(),
                               util::Result<json>(json(nullptr)));
  activity_log::record_request(std::nullopt, "status", std::chrono::steady_clock::now(),
                               util::Result<json>(util::fail("The sensor operation failed.")));
  // Not beside the program, not in the home folder, not in the data or state folders.
  EXPECT_EQ(around.written(), std::vector<std::string>{});
}

TEST(ActivityLog, EventsOwnStampsAreReplaced) {
  TempDir dir;
  activity_log::LogOptions options;
  options.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  activity_log::record_event(dir.path(), "desktop.trash.progress",
                             {{"action", "forged"}, {"at", "x"}, {"version", 0}, {"stage", "waiting"}}, options);
  const json line = json::parse(read_lines(dir.path() / "desktop.log").at(0));
  EXPECT_EQ(line, (json{{"action", "desktop.trash.progress"}, {"at", 1700000000u}, {"stage", "waiting"},
                        {"version", version()}}));
}

TEST(ActivityLog, ClockBeforeTheEpochLogsZero) {
  TempDir dir;
  activity_log::LogOptions options;
  options.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); };
  activity_log::record_event(dir.path(), "status", json::object(), options);
  const json line = json::parse(read_lines(dir.path() / "desktop.log").at(0));
  EXPECT_EQ(line["at"], 0u);
  EXPECT_TRUE(line["at"].is_number_unsigned());
}

TEST(ActivityLog, RotatesOnlyPastOneMebibyte) {
  TempDir dir;
  const auto log = dir.path() / "desktop.log";
  const auto previous = dir.path() / "desktop.log.1";
  {
    std::ofstream(previous) << "old generation\n";
    std::ofstream(log) << std::string(1048575, 'x') << "\n";  // exactly 1,048,576 bytes
  }
  activity_log::record_event(dir.path(), "first", json::object());
  EXPECT_EQ(read_text(previous), "old generation\n");
  const auto grown = std::filesystem::file_size(log);
  EXPECT_GT(grown, 1048576u);  // the crossing line stays in the current file

  activity_log::record_event(dir.path(), "second", json::object());
  EXPECT_EQ(std::filesystem::file_size(previous), grown);  // the old generation was replaced
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["action"], "second");
}

TEST(ActivityLog, NeverWritesThroughALinkOrIntoAFifo) {
  TempDir dir;
  const auto target = dir.path() / "target";
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target, dir.path() / "desktop.log");
  activity_log::record_event(dir.path(), "status", json::object());
  EXPECT_EQ(read_text(target), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "desktop.log"));

  TempDir fifo_dir;
  ASSERT_EQ(::mkfifo((fifo_dir.path() / "desktop.log").c_str(), 0600), 0);
  activity_log::record_event(fifo_dir.path(), "status", json::object());  // must not block
  EXPECT_TRUE(std::filesystem::is_fifo(fifo_dir.path() / "desktop.log"));
}

TEST(ActivityLog, UnusableDirectoryIsSilent) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  activity_log::record_event(dir.path() / "file" / "logs", "status", json::object());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "file" / "logs"));
}

TEST(ActivityLog, ConcurrentWritersLoseNoLineAcrossRotation) {
  TempDir dir;
  activity_log::LogOptions options;
  options.rotate_above = 40000;  // about 52 KB written: exactly one rotation
  constexpr int kThreads = 8, kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        activity_log::record_event(dir.path(), "writer", {{"i", i}, {"t", t}, {"pad", std::string(20, 'p')}}, options);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = read_lines(dir.path() / "desktop.log");
  const auto older = read_lines(dir.path() / "desktop.log.1");
  ASSERT_FALSE(older.empty());
  lines.insert(lines.end(), older.begin(), older.end());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& l : lines) EXPECT_TRUE(json::accept(l)) << l;
}

TEST(ActivityLog, WritersInSeveralProcessesLoseNoLineAcrossRotation) {
  TempDir dir;
  activity_log::LogOptions options;
  options.rotate_above = 60000;  // about 90 KB written in all: exactly one rotation
  constexpr int kProcesses = 6, kEach = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        activity_log::record_event(dir.path(), "writer", {{"i", i}, {"p", p}, {"pad", std::string(20, 'p')}}, options);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = read_lines(dir.path() / "desktop.log");
  const auto older = read_lines(dir.path() / "desktop.log.1");
  EXPECT_GT(std::filesystem::file_size(dir.path() / "desktop.log.1"), options.rotate_above);
  lines.insert(lines.end(), older.begin(), older.end());
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    const json line = json::parse(l);
    seen.emplace(line["p"].get<int>(), line["i"].get<int>());
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kEach));
}

// Any account that may read the log can open it and lock it: a read-only descriptor is
// enough. No such lock may hold up a write (the page's answer waits for it), keep the full log
// from rotating or a torn line from being cut back.
TEST(ActivityLog, LocksOthersHoldOnTheLogDelayNothing) {
  const std::string whole = R"({"action":"a","at":1,"version":"v"})" "\n";
  const std::string torn = R"({"action":"b","at")";
  const struct {
    const char* name;
    int flags;
  } holders[] = {
      {"read-only, as another account that may read the log", O_RDONLY},
      {"for writing", O_WRONLY},
  };
  for (const auto& h : holders) {
    TempDir dir;
    const auto log = dir.path() / "desktop.log";
    std::ofstream(log, std::ios::binary) << whole << torn;
    std::ofstream(dir.path() / "desktop.log.1") << "older\n";
    util::UniqueFd held(::open(log.c_str(), h.flags | O_CLOEXEC));
    ASSERT_TRUE(held.valid()) << h.name;
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0) << h.name;
    activity_log::LogOptions options;
    options.rotate_above = whole.size() - 1;  // full once the torn line is cut back
    // A writer that waited for this lock would take the whole minute; the write itself takes
    // milliseconds even on a loaded machine. The bound is far from both.
    options.lock_wait = std::chrono::seconds(60);
    const auto before = std::chrono::steady_clock::now();
    activity_log::record_event(dir.path(), "next", json::object(), options);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15)) << h.name;
    // Rotated, the torn line cut back first.
    EXPECT_EQ(read_text(dir.path() / "desktop.log.1"), whole) << h.name;
    const auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u) << h.name;
    EXPECT_EQ(json::parse(lines[0])["action"], "next") << h.name;
  }
}

// A writer of this account stuck inside its write (holding the writers' lock) costs the
// others only the rotation, after the wait, never the line.
TEST(ActivityLog, AWriterStuckWithTheLockStillLetsTheLineThrough) {
  TempDir dir;
  const auto log = dir.path() / "desktop.log";
  activity_log::record_event(dir.path(), "first", {{"pad", std::string(100, 'p')}});
  util::UniqueFd held(::open((dir.path() / activity_log::kLockFile).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  activity_log::LogOptions options;
  options.rotate_above = 10;
  options.lock_wait = std::chrono::milliseconds(50);
  activity_log::record_event(dir.path(), "status", json::object(), options);
  // Appended to the current log, not rotated, since rotating needs the lock.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "desktop.log.1"));
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["action"], "status");
}

// The log keeps the mode every new file gets (others may read it under the usual umask); the
// writers' lock file is this account's alone whatever the umask, and replaced by a fresh one,
// said once, when its mode was widened (another account may have opened it meanwhile). So is
// the folder where the writers take turns to replace it, and the file they lock there, even
// under a umask that would leave the folder closed to its owner.
TEST(ActivityLog, OnlyThisAccountCanOpenTheWritersLock) {
  TempDir dir;
  const mode_t old_umask = ::umask(002);
  activity_log::record_event(dir.path(), "first", json::object());
  ::umask(old_umask);
  const auto mode = [&](std::string_view name) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir.path() / name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("desktop.log"), 0664u);
  EXPECT_EQ(mode(activity_log::kLockFile), 0600u);

  ASSERT_EQ(::chmod((dir.path() / activity_log::kLockFile).c_str(), 0644), 0);
  const mode_t usual_umask = ::umask(0277);
  activity_log::record_event(dir.path(), "second", json::object());
  ::umask(usual_umask);
  EXPECT_EQ(mode(activity_log::kLockFile), 0600u);
  EXPECT_EQ(mode(activity_log::kTurnsFolder), 0700u);
  EXPECT_EQ(mode((std::filesystem::path(activity_log::kTurnsFolder) / activity_log::kTurnsFile).string()), 0600u);
  auto lines = read_lines(dir.path() / "desktop.log");
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  const json said = json::parse(lines[1], nullptr, false);
  EXPECT_TRUE(said.is_object() && said.value("action", "") == activity_log::kLockFoundAction &&
              said.value("found", "") == "file others could open" && said.value("replaced", false))
      << lines[1];
  const json second = json::parse(lines[2], nullptr, false);
  EXPECT_TRUE(second.is_object() && second.value("action", "") == "second") << lines[2];
  EXPECT_EQ(lines.size(), 3u);
}

// A file-size limit in a child that starts with the default handling of SIGXFSZ (which ends
// the process) and sets its signals up as the console does at start: the write that does not
// fit fails instead, leaves nothing behind, and the next event is still a line of its own.
TEST(ActivityLog, AWriteCutShortLeavesNoPartOfItsLine) {
  TempDir dir;
  const auto log = dir.path() / "desktop.log";
  activity_log::record_event(dir.path(), "first", json::object());
  const std::string before = read_text(log);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for part of the next line only.
    const rlim_t room = static_cast<rlim_t>(before.size() + 40);
    const struct rlimit limit {room, room};
    if (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR) ::_exit(2);
    util::ignore_console_signals();
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    activity_log::record_event(dir.path(), "cut.short", {{"pad", std::string(200, 'p')}});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : std::to_string(status));
  EXPECT_EQ(read_text(log), before);

  activity_log::record_event(dir.path(), "next", json::object());
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(json::accept(line)) << line;
  EXPECT_EQ(json::parse(lines[1])["action"], "next");
}

// A log whose last line has no line feed, left by a console killed mid-write or by a power
// loss, is cut back to its last whole line before the next one is appended: no complete line
// is lost and no line starts inside another.
TEST(ActivityLog, ALogLeftMidLineIsCutBackToItsLastWholeLine) {
  const std::string a = R"({"action":"a","at":1,"version":"v"})" "\n";
  const std::string b = R"({"action":"b","at":2,"version":"v"})" "\n";
  const std::string fragment = R"({"action":"usage.summary","at")";
  const struct {
    const char* name;
    std::string left;
    std::string kept;  // what stays before the new line
  } cases[] = {
      {"whole lines", a + b, a + b},
      {"a fragment after whole lines", a + b + fragment, a + b},
      {"a fragment alone", fragment, ""},
      {"zero bytes after a power loss", a + std::string(512, '\0'), a},
      {"a fragment longer than one read", a + std::string(10000, 'x'), a},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto log = dir.path() / "desktop.log";
    std::ofstream(log, std::ios::binary) << c.left;
    activity_log::record_event(dir.path(), "next", json::object());
    const std::string text = read_text(log);
    EXPECT_EQ(text.substr(0, c.kept.size()), c.kept) << c.name;
    // The new line alone follows, whole.
    const std::string added = text.substr(std::min(c.kept.size(), text.size()));
    const json line = json::parse(added, nullptr, false);
    EXPECT_TRUE(line.is_object() && line.value("action", "") == "next") << c.name << ": " << added.substr(0, 160);
    EXPECT_TRUE(added.ends_with('\n') && added.find('\n') == added.size() - 1) << c.name << ": " << added.substr(0, 160);
  }

  // Cut back before the size is weighed: the previous log ends with its last whole line.
  TempDir dir;
  activity_log::LogOptions options;
  options.rotate_above = a.size();
  std::ofstream(dir.path() / "desktop.log", std::ios::binary) << a << b << fragment;
  activity_log::record_event(dir.path(), "next", json::object(), options);
  EXPECT_EQ(read_text(dir.path() / "desktop.log.1"), a + b);
  const auto lines = read_lines(dir.path() / "desktop.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0], nullptr, false).value("action", ""), "next");
}

namespace {

// A log folder beside a home of the test's own, where the user keeps a file others may read.
struct LockSurroundings {
  explicit LockSurroundings(const char* base = nullptr) : root(base) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(logs());
    std::ofstream(public_file()) << "mine\n";
    ::chmod(public_file().c_str(), 0644);
  }
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path logs() const { return root.path() / "logs"; }
  std::filesystem::path lock() const { return logs() / activity_log::kLockFile; }
  std::filesystem::path public_file() const { return home() / "public.txt"; }

  // Nothing outside the log folder changed: the home holds the user's file alone, with its
  // content, its mode and no other name.
  std::string outside_changes() const {
    std::string changes;
    for (const auto& e : std::filesystem::directory_iterator(home()))
      if (e.path() != public_file()) changes += "new in the home: " + e.path().filename().string() + "; ";
    struct stat st {};
    if (::lstat(public_file().c_str(), &st) != 0) return changes + "the user's file is gone";
    if ((st.st_mode & 07777) != 0644) {
      std::ostringstream mode;
      mode << std::oct << (st.st_mode & 07777);
      changes += "mode now " + mode.str() + "; ";
    }
    if (st.st_nlink != 1) changes += std::to_string(st.st_nlink) + " names; ";
    if (read_text(public_file()) != "mine\n") changes += "content now " + read_text(public_file());
    return changes;
  }

  // What the log folder holds besides the log, the previous log, the lock and the folder where
  // the writers take turns to replace the lock.
  std::vector<std::filesystem::path> set_aside() const {
    std::vector<std::filesystem::path> others;
    for (const auto& e : std::filesystem::directory_iterator(logs())) {
      const auto name = e.path().filename();
      if (name != "desktop.log" && name != "desktop.log.1" && name != activity_log::kLockFile &&
          name != activity_log::kTurnsFolder)
        others.push_back(e.path());
    }
    return others;
  }
  std::filesystem::path turns() const { return logs() / activity_log::kTurnsFolder; }

  // What stands at the lock's name is a private file of this account, with one name.
  bool lock_is_sound() const {
    struct stat st {};
    return ::lstat(lock().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
           st.st_nlink == 1 && st.st_uid == ::geteuid();
  }

  TempDir root;
};

int error_of(int rc) { return rc == 0 ? 0 : errno; }

// The "action" of a log line; empty for a line that is not an object.
std::string action_of(const std::string& line) {
  const json parsed = json::parse(line, nullptr, false);
  return parsed.is_object() ? parsed.value("action", "") : "";
}

bool says_it_found(const std::string& line, std::string_view found, bool replaced,
                   std::string_view where = activity_log::kLockFoundAction) {
  const json said = json::parse(line, nullptr, false);
  return said.is_object() && said.value("action", "") == where && said.value("found", "") == found &&
         said.value("replaced", !replaced) == replaced;
}

}  // namespace

// The log's folder is the user's: whatever stands at the lock's name in place of a private
// file of this account is set aside (its name alone, so nothing it points to or shares an
// inode with changes; a folder with files in it moves beside the lock, files and all) for a
// fresh private file, and said once in the log. The log goes on rotating and cutting back a
// torn line. Another account's files come from the second account, in a folder it may write
// in while they are placed.
TEST(ActivityLog, WhateverStandsAtTheLocksNameIsReplacedAndSaidOnce) {
  const struct {
    const char* name;
    const char* found;
    bool other_account;
    bool root_opens_it;  // root may open any file, so this row says nothing about root
    int (*plant)(const LockSurroundings&);
    bool holds_files = false;  // kept in the log folder under another name
  } rows[] = {
      {"a symbolic link to a file of the user", "symbolic link", false, false,
       [](const LockSurroundings& s) { return error_of(::symlink(s.public_file().c_str(), s.lock().c_str())); }},
      {"a dangling symbolic link", "symbolic link", false, false,
       [](const LockSurroundings& s) { return error_of(::symlink((s.home() / "absent").c_str(), s.lock().c_str())); }},
      {"a named pipe", "named pipe", false, false,
       [](const LockSurroundings& s) { return error_of(::mkfifo(s.lock().c_str(), 0600)); }},
      {"a hard link to a file of the user that others may read", "hard link", false, false,
       [](const LockSurroundings& s) { return error_of(::link(s.public_file().c_str(), s.lock().c_str())); }},
      {"an empty directory", "directory", false, false,
       [](const LockSurroundings& s) { return error_of(::mkdir(s.lock().c_str(), 0700)); }},
      {"a folder with files in it", "directory", false, false,
       [](const LockSurroundings& s) {
         if (::mkdir(s.lock().c_str(), 0700) != 0) return errno;
         std::ofstream(s.lock() / "kept") << "kept\n";
         return 0;
       },
       true},
      {"a file of the user that the user may not read", "unreadable file", false, true,
       [](const LockSurroundings& s) {
         std::ofstream(s.lock()).flush();
         return error_of(::chmod(s.lock().c_str(), 0200));
       }},
      {"a file of another account that others may read", "another account's file", true, false,
       [](const LockSurroundings& s) { return test::other_account_places_file(s.lock().c_str(), 0644); }},
      {"a private file of another account", "another account's file", true, false,
       [](const LockSurroundings& s) { return test::other_account_places_file(s.lock().c_str(), 0600); }},
  };
  const std::string whole = R"({"action":"a","at":1,"version":"v"})" "\n";
  const std::string torn = R"({"action":"b","at")";
  for (const auto& row : rows) {
    if (row.root_opens_it && ::geteuid() == 0) continue;
    if (row.other_account && !PART_NEEDS_SECOND_ACCOUNT()) continue;
    // The second account reaches a folder under /tmp, not the test's private one.
    const LockSurroundings s(row.other_account ? "/tmp" : nullptr);
    if (row.other_account) {
      ASSERT_EQ(::chmod(s.root.path().c_str(), 0711), 0);
      ASSERT_EQ(::chmod(s.logs().c_str(), 0777), 0);
    }
    ASSERT_EQ(row.plant(s), 0) << row.name;
    ASSERT_EQ(::chmod(s.logs().c_str(), 0755), 0);
    std::ofstream(s.logs() / "desktop.log", std::ios::binary) << whole << torn;
    std::ofstream(s.logs() / "desktop.log.1") << "older\n";

    activity_log::LogOptions options;
    options.rotate_above = whole.size() - 1;  // full once the torn line is cut back
    activity_log::record_event(s.logs(), "next", json::object(), options);
    EXPECT_EQ(read_text(s.logs() / "desktop.log.1"), whole) << row.name;
    auto lines = read_lines(s.logs() / "desktop.log");
    lines.resize(std::max<std::size_t>(lines.size(), 2));  // so that every row shows all it gets wrong
    EXPECT_TRUE(says_it_found(lines[0], row.found, true)) << row.name << ": " << lines[0];
    EXPECT_EQ(action_of(lines[1]), "next") << row.name;
    EXPECT_EQ(lines.size(), 2u) << row.name;
    EXPECT_TRUE(s.lock_is_sound()) << row.name;
    EXPECT_EQ(s.outside_changes(), "") << row.name;
    const auto aside = s.set_aside();
    if (row.holds_files) {
      EXPECT_EQ(aside.size(), 1u) << row.name;
      for (const auto& folder : aside) EXPECT_EQ(read_text(folder / "kept"), "kept\n") << row.name << ": " << folder;
    } else {
      EXPECT_TRUE(aside.empty()) << row.name << ": " << (aside.empty() ? "" : aside[0].string());
    }

    // Said once: the next write rotates again and says nothing more.
    const std::string first = read_text(s.logs() / "desktop.log");
    activity_log::record_event(s.logs(), "again", json::object(), options);
    EXPECT_EQ(read_text(s.logs() / "desktop.log.1"), first) << row.name;
    lines = read_lines(s.logs() / "desktop.log");
    lines.resize(std::max<std::size_t>(lines.size(), 1));
    EXPECT_EQ(action_of(lines[0]), "again") << row.name;
    EXPECT_EQ(lines.size(), 1u) << row.name;
  }
}

// A lock file of the user's that others may open (as a recursive `chmod a+rX` of the data
// folder leaves it) may already be open in another account, and that account's descriptor,
// with its hold on the lock, outlives any change of mode. Here the second account opened it
// and holds its lock throughout, and, the second time, the lock of the log folder too (which
// it may read): the file is set aside for a fresh private one before it is trusted, and said
// once, so no write waits for the other account and the log still rotates and is cut back.
TEST(ActivityLog, ALockFileOthersCouldOpenIsReplacedBeforeItIsTrusted) {
  NEEDS_SECOND_ACCOUNT();
  for (const bool folder_held : {false, true}) {
    SCOPED_TRACE(folder_held ? "the other account holds the lock file and the log folder"
                             : "the other account holds the lock file");
    // The second account reaches a folder under /tmp, not the test's private one.
    const LockSurroundings s("/tmp");
    ASSERT_EQ(::chmod(s.root.path().c_str(), 0711), 0);
    ASSERT_TRUE(util::UniqueFd(::open(s.lock().c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid());
    ASSERT_EQ(::chmod(s.lock().c_str(), 0644), 0);
    util::UniqueFd held, folder;
    ASSERT_EQ(test::other_account_locks_file(s.lock().c_str(), held), 0) << "the second account could not lock it";
    if (folder_held) {
      ASSERT_EQ(::chmod(s.logs().c_str(), 0755), 0);
      ASSERT_EQ(test::other_account_locks_file(s.logs().c_str(), folder), 0)
          << "the second account could not lock the log folder";
    }
    struct stat held_st {};
    ASSERT_EQ(::fstat(held.get(), &held_st), 0);

    const std::string whole = R"({"action":"a","at":1,"version":"v"})" "\n";
    const std::string torn = R"({"action":"b","at")";
    std::ofstream(s.logs() / "desktop.log", std::ios::binary) << whole << torn;
    std::ofstream(s.logs() / "desktop.log.1") << "older\n";
    activity_log::LogOptions options;
    options.rotate_above = whole.size() - 1;  // full once the torn line is cut back: every write rotates
    // A writer that waited for the other account's lock would take this whole wait on every
    // line; a write takes milliseconds even on a loaded machine. The bound is far from both.
    options.lock_wait = std::chrono::seconds(4);
    const auto bound = options.lock_wait / 2;
    std::string previous = whole;  // what each write rotates: the torn line cut back first
    for (const char* action : {"next", "again", "third"}) {
      const auto before = std::chrono::steady_clock::now();
      activity_log::record_event(s.logs(), action, json::object(), options);
      const auto took = std::chrono::steady_clock::now() - before;
      EXPECT_LT(took, bound) << action << " waited "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms for the other account's lock";
      EXPECT_EQ(read_text(s.logs() / "desktop.log.1"), previous) << action << " did not rotate";
      previous = read_text(s.logs() / "desktop.log");
      // Said once, just before the line that found it; the later writes say nothing.
      auto lines = read_lines(s.logs() / "desktop.log");
      const bool first = std::string_view(action) == "next";
      lines.resize(std::max<std::size_t>(lines.size(), first ? 2 : 1));
      if (first) {
        EXPECT_TRUE(says_it_found(lines[0], "file others could open", true)) << lines[0];
      }
      EXPECT_EQ(action_of(lines.back()), action);
      EXPECT_EQ(lines.size(), first ? 2u : 1u) << action;
    }

    EXPECT_TRUE(s.lock_is_sound());
    struct stat lock_st {};
    ASSERT_EQ(::lstat(s.lock().c_str(), &lock_st), 0);
    EXPECT_FALSE(lock_st.st_dev == held_st.st_dev && lock_st.st_ino == held_st.st_ino)
        << "the other account's descriptor still names the lock";
    EXPECT_EQ(s.set_aside(), std::vector<std::filesystem::path>{});
    EXPECT_EQ(s.outside_changes(), "");
  }
}

// The writers take turns to replace what stands at the lock's name in a folder only this
// account may enter. Whatever else stands at that folder's name (another account's file, a
// link, a folder of the user's that others may enter, whose lock file another account opened
// and holds) is moved aside whole for a fresh private folder, and said once; the lock is
// replaced all the same, without waiting for anyone, and the log rotates.
TEST(ActivityLog, WhateverStandsAtTheTurnsFoldersNameIsMovedAsideAndSaidOnce) {
  const struct {
    const char* name;
    const char* found;
    bool other_account;
    int (*plant)(const LockSurroundings&, util::UniqueFd& held);
  } rows[] = {
      {"a symbolic link to the user's home", "symbolic link", false,
       [](const LockSurroundings& s, util::UniqueFd&) { return error_of(::symlink(s.home().c_str(), s.turns().c_str())); }},
      {"a file of another account", "another account's file", true,
       [](const LockSurroundings& s, util::UniqueFd&) { return test::other_account_places_file(s.turns().c_str(), 0644); }},
      {"a private folder of another account", "another account's folder", true,
       [](const LockSurroundings& s, util::UniqueFd&) {
         return test::other_account_places_file(s.turns().c_str(), 0700, /*folder=*/true);
       }},
      {"a folder of the user's that others may enter, its lock held by another account", "folder others could open", true,
       [](const LockSurroundings& s, util::UniqueFd& held) {
         const auto file = s.turns() / activity_log::kTurnsFile;
         if (::mkdir(s.turns().c_str(), 0755) != 0 || ::chmod(s.turns().c_str(), 0755) != 0) return errno;
         if (!util::UniqueFd(::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)).valid() ||
             ::chmod(file.c_str(), 0644) != 0)
           return errno;
         return test::other_account_locks_file(file.c_str(), held);
       }},
  };
  const std::string whole = R"({"action":"a","at":1,"version":"v"})" "\n";
  for (const auto& row : rows) {
    if (row.other_account && !PART_NEEDS_SECOND_ACCOUNT()) continue;
    SCOPED_TRACE(row.name);
    // The second account reaches a folder under /tmp, not the test's private one.
    const LockSurroundings s(row.other_account ? "/tmp" : nullptr);
    if (row.other_account) {
      ASSERT_EQ(::chmod(s.root.path().c_str(), 0711), 0);
      ASSERT_EQ(::chmod(s.logs().c_str(), 0777), 0);
    }
    util::UniqueFd held;
    ASSERT_EQ(row.plant(s, held), 0);
    ASSERT_EQ(::chmod(s.logs().c_str(), 0755), 0);
    ASSERT_EQ(::symlink(s.public_file().c_str(), s.lock().c_str()), 0);
    std::ofstream(s.logs() / "desktop.log", std::ios::binary) << whole;

    activity_log::LogOptions options;
    options.rotate_above = whole.size() - 1;
    // A write takes milliseconds even on a loaded machine; one that waited for the other
    // account's hold would take this whole wait.
    options.lock_wait = std::chrono::seconds(4);
    const auto before = std::chrono::steady_clock::now();
    activity_log::record_event(s.logs(), "next", json::object(), options);
    EXPECT_LT(std::chrono::steady_clock::now() - before, options.lock_wait / 2);
    EXPECT_EQ(read_text(s.logs() / "desktop.log.1"), whole);
    auto lines = read_lines(s.logs() / "desktop.log");
    lines.resize(std::max<std::size_t>(lines.size(), 3));
    EXPECT_TRUE(says_it_found(lines[0], row.found, true, activity_log::kTurnsFoundAction)) << lines[0];
    EXPECT_TRUE(says_it_found(lines[1], "symbolic link", true)) << lines[1];
    EXPECT_EQ(action_of(lines[2]), "next");
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_TRUE(s.lock_is_sound());
    struct stat turns {};
    ASSERT_EQ(::lstat(s.turns().c_str(), &turns), 0);
    EXPECT_TRUE(S_ISDIR(turns.st_mode) && (turns.st_mode & 07777) == 0700 && turns.st_uid == ::geteuid());
    EXPECT_EQ(s.set_aside(), std::vector<std::filesystem::path>{
                                 s.logs() / (std::string(activity_log::kTurnsFolder) + ".set-aside.1")});
    EXPECT_EQ(s.outside_changes(), "");

    // Said once: the next write replaces a new link without a word about the folder.
    ASSERT_EQ(::unlink(s.lock().c_str()), 0);
    ASSERT_EQ(::symlink(s.public_file().c_str(), s.lock().c_str()), 0);
    activity_log::record_event(s.logs(), "again", json::object(), options);
    lines = read_lines(s.logs() / "desktop.log");
    lines.resize(std::max<std::size_t>(lines.size(), 2));
    EXPECT_TRUE(says_it_found(lines[0], "symbolic link", true)) << lines[0];
    EXPECT_EQ(action_of(lines[1]), "again");
    EXPECT_EQ(lines.size(), 2u);
  }
}

// A log with another name (a hard link the user made to a file of theirs) is never cut back
// or appended to in place: the other name is the user's file, whose last unfinished line is
// theirs. The log's own name is set aside for a fresh log, said once there, and the file
// keeps its content under its other name.
TEST(ActivityLog, ALogWithAnotherNameIsNeitherCutBackNorAppendedTo) {
  const LockSurroundings s;
  const auto notes = s.root.path() / "notes.txt";
  const std::string mine = "line one\nline two without end";
  std::ofstream(notes, std::ios::binary) << mine;
  ASSERT_EQ(::link(notes.c_str(), (s.logs() / "desktop.log").c_str()), 0);

  activity_log::record_event(s.logs(), "next", json::object());
  activity_log::record_event(s.logs(), "again", json::object());
  EXPECT_EQ(read_text(notes), mine);
  struct stat st {};
  ASSERT_EQ(::lstat(notes.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  auto lines = read_lines(s.logs() / "desktop.log");
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  EXPECT_TRUE(says_it_found(lines[0], "hard link", true, activity_log::kLogFoundAction)) << lines[0];
  EXPECT_EQ(action_of(lines[1]), "next");
  EXPECT_EQ(action_of(lines[2]), "again");
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(s.set_aside(), std::vector<std::filesystem::path>{});
}

// Writers in several processes find the same link at the lock's name at once: one of them
// replaces it and says so, and none loses a line across the rotation.
TEST(ActivityLog, WritersInSeveralProcessesReplaceWhatStandsAtTheLocksNameOnce) {
  const LockSurroundings s;
  ASSERT_EQ(::symlink(s.public_file().c_str(), s.lock().c_str()), 0);
  activity_log::LogOptions options;
  options.rotate_above = 60000;  // about 90 KB written in all: exactly one rotation
  constexpr int kProcesses = 6, kEach = 150;
  // All start together, once every one is there: the first writes meet the link at once.
  int start[2];
  ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go = 0;
      if (::read(start[0], &go, 1) != 0) ::_exit(2);
      for (int i = 0; i < kEach; ++i)
        activity_log::record_event(s.logs(), "writer", {{"i", i}, {"p", p}, {"pad", std::string(20, 'p')}}, options);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = read_lines(s.logs() / "desktop.log.1");
  const auto newer = read_lines(s.logs() / "desktop.log");
  lines.insert(lines.end(), newer.begin(), newer.end());
  std::set<std::pair<int, int>> seen;
  int said = 0;
  for (const auto& l : lines) {
    const json line = json::parse(l, nullptr, false);
    ASSERT_TRUE(line.is_object()) << l;
    if (says_it_found(l, "symbolic link", true)) ++said;
    else seen.emplace(line.value("p", -1), line.value("i", -1));
  }
  EXPECT_EQ(said, 1);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kEach + 1));
  EXPECT_TRUE(s.lock_is_sound());
  EXPECT_EQ(s.outside_changes(), "");
}

// What cannot be set aside leaves the writers without their lock: the log is neither rotated
// nor cut back, but every line still lands whole, on a line of its own after a torn one, and
// what was found is said once. Two ways: a folder with files in it at the name of a log
// folder the user may not write in, and the writers' turn to set it aside held by a writer of
// this account that is stuck (no other account can hold it), which costs the first write its
// wait and the next ones nothing.
TEST(ActivityLog, WhatCannotBeSetAsideIsSaidOnceAndLinesStillLandWhole) {
  const struct {
    const char* name;
    const char* found;
    bool turn_held;
  } cases[] = {
      {"a folder with files in it, in a log folder the user may not write in", "directory", false},
      {"a link while a stuck writer holds the turn to set it aside", "symbolic link", true},
  };
  const std::string whole = R"({"action":"a","at":1,"version":"v"})";
  const std::string torn = R"({"action":"b","at")";
  for (const auto& c : cases) {
    // Root may write in any folder.
    if (!c.turn_held && ::geteuid() == 0) continue;
    const LockSurroundings s;
    util::UniqueFd turn;
    if (c.turn_held) {
      ASSERT_EQ(::symlink(s.public_file().c_str(), s.lock().c_str()), 0);
      ASSERT_EQ(::mkdir(s.turns().c_str(), 0700), 0);
      turn.reset(::open((s.turns() / activity_log::kTurnsFile).c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(turn.get(), LOCK_EX | LOCK_NB), 0);
    } else {
      ASSERT_EQ(::mkdir(s.lock().c_str(), 0700), 0);
      std::ofstream(s.lock() / "kept") << "kept\n";
    }
    std::ofstream(s.logs() / "desktop.log", std::ios::binary) << whole << "\n" << torn;
    // Back to the user's own, so that the folder can be cleaned up however the case ends.
    struct Writable {
      std::filesystem::path folder;
      ~Writable() { ::chmod(folder.c_str(), 0755); }
    } writable{s.logs()};
    if (!c.turn_held) {
      ASSERT_EQ(::chmod(s.logs().c_str(), 0555), 0);
    }
    activity_log::LogOptions options;
    options.rotate_above = 10;
    // Two writes take milliseconds even on a loaded machine: far below this wait, which a
    // write that waited for the held turn again would take whole.
    options.lock_wait = std::chrono::seconds(2);
    activity_log::record_event(s.logs(), "next", json::object(), options);
    const auto before = std::chrono::steady_clock::now();
    activity_log::record_event(s.logs(), "again", json::object(), options);
    activity_log::record_event(s.logs(), "third", json::object(), options);
    EXPECT_LT(std::chrono::steady_clock::now() - before, options.lock_wait) << c.name;
    EXPECT_FALSE(std::filesystem::exists(s.logs() / "desktop.log.1")) << c.name;
    if (!c.turn_held) {
      EXPECT_EQ(read_text(s.lock() / "kept"), "kept\n");
    }
    EXPECT_EQ(s.outside_changes(), "") << c.name;
    auto lines = read_lines(s.logs() / "desktop.log");
    lines.resize(std::max<std::size_t>(lines.size(), 6));  // so that each case shows all it gets wrong
    EXPECT_EQ(lines[0], whole) << c.name;
    EXPECT_EQ(lines[1], torn) << c.name;
    EXPECT_TRUE(says_it_found(lines[2], c.found, false)) << c.name << ": " << lines[2];
    EXPECT_EQ(action_of(lines[3]), "next") << c.name;
    EXPECT_EQ(action_of(lines[4]), "again") << c.name;
    EXPECT_EQ(action_of(lines[5]), "third") << c.name;
    EXPECT_EQ(lines.size(), 6u) << c.name;

    if (!c.turn_held) continue;
    // Once the turn is let go, the next write sets the link aside after all.
    turn.reset();
    activity_log::record_event(s.logs(), "later", json::object(), options);
    EXPECT_TRUE(s.lock_is_sound());
    lines = read_lines(s.logs() / "desktop.log");
    lines.resize(std::max<std::size_t>(lines.size(), 2));
    EXPECT_TRUE(says_it_found(lines[0], c.found, true)) << lines[0];
    EXPECT_EQ(action_of(lines[1]), "later");
    EXPECT_EQ(s.outside_changes(), "");
  }
}

namespace {

// How many descriptors of this process are open on the file `st` describes.
int descriptors_on(const struct stat& st) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat open {};
    if (::stat(e.path().c_str(), &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino) ++count;
  }
  return count;
}

// Waits until `ready` holds, or `gave_up` does, for far longer than any machine needs to
// take a step or two: true when `ready` held.
template <class Ready, class GaveUp>
bool wait_for(Ready ready, GaveUp gave_up) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (gave_up() || std::chrono::steady_clock::now() > limit) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// The lock file is replaced while a writer waits for it (the user removed it and another
// writer made and took a fresh one): the lock it then gets is on a file no longer at the name,
// which keeps nobody out. It waits for the file that is there now before it rotates.
TEST(ActivityLog, AWriterWhoseLockFileWasReplacedMeanwhileWaitsForTheNewOne) {
  TempDir dir;
  const auto lock_path = dir.path() / activity_log::kLockFile;
  std::ofstream(dir.path() / "desktop.log") << R"({"action":"a","at":1,"version":"v"})" "\n";
  util::UniqueFd first(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(first.valid());
  ASSERT_EQ(::flock(first.get(), LOCK_EX | LOCK_NB), 0);
  struct stat first_st {};
  ASSERT_EQ(::fstat(first.get(), &first_st), 0);

  std::atomic<bool> done = false;
  std::thread writer([&] {
    activity_log::LogOptions options;
    options.rotate_above = 10;
    options.lock_wait = std::chrono::minutes(2);  // the test lets go long before
    activity_log::record_event(dir.path(), "next", json::object(), options);
    done = true;
  });
  const auto gave_up = [&] { return done.load(); };
  EXPECT_TRUE(wait_for([&] { return descriptors_on(first_st) == 2; }, gave_up));

  ASSERT_EQ(::unlink(lock_path.c_str()), 0);
  util::UniqueFd second(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(second.valid());
  ASSERT_EQ(::flock(second.get(), LOCK_EX | LOCK_NB), 0);
  struct stat second_st {};
  ASSERT_EQ(::fstat(second.get(), &second_st), 0);
  first.reset();
  EXPECT_TRUE(wait_for([&] { return descriptors_on(second_st) == 2; }, gave_up)) << "the writer never came to the new lock file";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "desktop.log.1")) << "rotated while another held the lock";

  second.reset();
  writer.join();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "desktop.log.1"));
  const auto lines = read_lines(dir.path() / "desktop.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(action_of(lines[0]), "next");
}
