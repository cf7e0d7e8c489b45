// The AppImage runtime, on a small image whose AppRun reports what it was given, and the
// console's own image: read by Debian's libappimage (a reader that is not ours) and run.
// Where this account cannot use FUSE (here /dev/fuse is root's) the runtime extracts; both
// ways must run the application the same and leave no folder behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

extern "C" {
#include <appimage/appimage.h>
}

#include "e2e/console_process.hpp"
#include "support/needs.hpp"

namespace {

namespace fs = std::filesystem;
using halvenor::testing::ConsoleProcess;
using Environment = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

const Environment no_display = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"APPIMAGE_EXTRACT_AND_RUN", std::nullopt}};

std::map<std::string, std::string> report(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Present also as a mount point whose server is gone (it answers "not connected").
bool present(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool gone_within(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!present(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The processes running `image` itself: the cleanup helpers, which the runtime forks before
// it becomes the application. Keyed by pid, with the parent's pid.
std::map<pid_t, pid_t> helpers_of(const fs::path& image) {
  std::map<pid_t, pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != image || ec) continue;
    // "pid (name) state ppid ...": a zombie has ended already.
    const std::string stat = halvenor::testing::read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z' && state != 'X') found[std::stoi(name)] = parent;
  }
  return found;
}

template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs `program` to its end with the test's environment changed by `env`, like ConsoleProcess,
// but holds it the moment the kernel has started the file, before any of its code (loader
// included) has run: traced, the child stops right after its exec. `at_start` runs there,
// with the child's pid. None when it did not stop there or did not end within `limit`.
std::optional<halvenor::testing::Exited> run_held_at_exec(const fs::path& program, const Environment& env,
                                                          const std::function<void(pid_t)>& at_start,
                                                          std::chrono::seconds limit) {
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) env_words.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_words.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& word : env_words) envp.push_back(word.data());
  envp.push_back(nullptr);
  std::string path = program.native();
  char* argv[] = {path.data(), nullptr};
  const fs::path dir = halvenor::testing::scratch_directory("appimage-held");
  const std::string out = (dir / "out").native();
  const std::string err = (dir / "err").native();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int streams[] = {::open("/dev/null", O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                           ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int fd = 0; fd < 3; ++fd) ::dup2(streams[fd], fd);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) ::execve(argv[0], argv, envp.data());
    ::_exit(126);
  }
  if (pid < 0) return std::nullopt;
  ::setpgid(pid, pid);
  // However this ends, the run's group ends with it and is reaped.
  struct Ending {
    pid_t pid;
    fs::path dir;
    bool reaped = false;
    ~Ending() {
      if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } ending{pid, dir};

  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) ending.reaped = true;
    ADD_FAILURE() << "the run did not stop at its start (wait status " << status << ")";
    return std::nullopt;
  }
  at_start(pid);
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  ending.reaped = true;
  return halvenor::testing::Exited{WIFEXITED(status) ? WEXITSTATUS(status) : -1, halvenor::testing::read_text(out),
                                   halvenor::testing::read_text(err)};
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = halvenor::testing::scratch_directory("appimage-runtime");
    const fs::path appdir = dir_ / "Fixture.AppDir";
    fs::create_directories(appdir / "usr/bin");
    {
      std::ofstream run(appdir / "usr/bin/report");
      run << "#!/bin/sh\n"
             "echo \"APPIMAGE=$APPIMAGE\"\n"
             "echo \"APPDIR=$APPDIR\"\n"
             "echo \"ARGV0=$ARGV0\"\n"
             "echo \"ARGS=$*\"\n"
             "echo \"MOUNTED=$(grep -c \" $APPDIR \" /proc/mounts)\"\n"
             "echo \"DATA=$(cat \"$APPDIR/data.txt\")\"\n"
             // Held runs say where their folder is once they run, then stay.
             "if [ -n \"$HOLD\" ]; then\n"
             "  echo \"$APPDIR\" > \"$HOLD_NOTE.new\" && mv \"$HOLD_NOTE.new\" \"$HOLD_NOTE\"\n"
             "  exec sleep \"$HOLD\"\n"
             "fi\n"
             "exit \"${EXIT_WITH:-0}\"\n";
    }
    fs::permissions(appdir / "usr/bin/report", fs::perms(0755));
    fs::create_symlink("usr/bin/report", appdir / "AppRun");
    image_ = dir_ / "Fixture.AppImage";
    ASSERT_NO_FATAL_FAILURE(pack("payload", image_));
  }

  // An image of the fixture's folder whose data file holds `data`.
  void pack(const std::string& data, const fs::path& output) {
    const fs::path appdir = dir_ / "Fixture.AppDir";
    std::ofstream(appdir / "data.txt") << data;
    const std::string pack = "mksquashfs '" + appdir.native() + "' '" + (dir_ / "image.sq").native() +
                             "' -quiet -no-progress -noappend -root-owned >/dev/null && cat '" HALVENOR_APPIMAGE_RUNTIME
                             "' '" + (dir_ / "image.sq").native() + "' > '" + output.native() + "' && chmod 755 '" +
                             output.native() + "'";
    ASSERT_EQ(std::system(pack.c_str()), 0);
  }

  struct Held {
    std::unique_ptr<ConsoleProcess> process;
    fs::path folder;
    pid_t helper = -1;
  };

  // A run of the fixture that stays until it is killed, with its temporary folder in `tmp`;
  // returns once its application runs.
  Held hold(const fs::path& tmp, bool extract, const std::string& tag) {
    auto env = no_display;
    env["TMPDIR"] = tmp.native();
    env["HOLD"] = "120";
    env["HOLD_NOTE"] = (dir_ / (tag + ".note")).native();
    if (extract) env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
    const fs::path note = dir_ / (tag + ".note");
    fs::remove(note);
    Held run;
    run.process = std::make_unique<ConsoleProcess>(std::vector<std::string>{}, env, image_);
    EXPECT_TRUE(within(30s, [&] { return fs::exists(note) || !run.process->running(); })) << tag;
    run.folder = halvenor::testing::read_text(note);
    if (!run.folder.empty()) run.folder = run.folder.native().substr(0, run.folder.native().size() - 1);
    for (const auto& [pid, parent] : helpers_of(image_)) {
      if (parent == run.process->pid()) run.helper = pid;
    }
    EXPECT_GT(run.helper, 0) << tag;
    return run;
  }

  fs::path dir_;
  fs::path image_;
};

TEST_F(Runtime, RunsAppRunWithItsEnvironmentArgumentsAndExitStatusAndRemovesTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> variable;
    bool extracted;  // forced extraction; otherwise FUSE where it can be used
  };
  const Case cases[] = {
      {"default", {"one", "two words"}, std::nullopt, false},
      {"flag", {"--appimage-extract-and-run", "one", "two words"}, std::nullopt, true},
      {"variable", {"one", "two words"}, "1", true},
      {"variable not 1", {"one", "two words"}, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = no_display;
    env["APPIMAGE_EXTRACT_AND_RUN"] = c.variable;
    env["EXIT_WITH"] = "7";
    ConsoleProcess run(c.args, env, image_);
    auto done = run.wait_for(30s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 7) << done->err;
    const auto values = report(done->out);
    EXPECT_EQ(values.at("APPIMAGE"), image_.native());
    EXPECT_EQ(values.at("ARGV0"), image_.native());
    EXPECT_EQ(values.at("ARGS"), "one two words");
    EXPECT_EQ(values.at("DATA"), "payload");
    const fs::path appdir = values.at("APPDIR");
    if (c.extracted) {
      EXPECT_EQ(values.at("MOUNTED"), "0");
    }
    if (values.at("MOUNTED") == "0") {
      EXPECT_TRUE(appdir.filename().native().starts_with(".extract_Halvenor_")) << appdir;
    }
    EXPECT_TRUE(gone_within(appdir, 20s)) << appdir;
  }
}

TEST_F(Runtime, AnApplicationKilledWithItsProcessGroupLeavesNoFolder) {
  const fs::path tmp = halvenor::testing::scratch_directory("appimage-tmp");
  Held run = hold(tmp, true, "group");
  ASSERT_TRUE(fs::exists(run.folder / "data.txt"));
  run.process->kill_now();
  EXPECT_TRUE(gone_within(run.folder, 20s)) << run.folder;
  EXPECT_TRUE(within(20s, [&] { return helpers_of(image_).empty(); }));
  fs::remove_all(tmp);
}

// A service manager that stops a service ends the cleanup helper together with the
// application. The folder stays until a later run of the image finds nobody holding it.
TEST_F(Runtime, AFolderWhoseRunAndHelperWereKilledIsRemovedByALaterRunAndLiveFoldersStay) {
  for (const bool extract : {true, false}) {
    SCOPED_TRACE(extract ? "extraction" : "mounted where FUSE can be used");
    const fs::path tmp = halvenor::testing::scratch_directory("appimage-tmp");
    // Never the sweep's: a link named like a folder, a folder of an older runtime (which held
    // no lock, so a live one cannot be told from a dead one) and a name of another pattern.
    fs::create_directory(tmp / "elsewhere");
    std::ofstream(tmp / "elsewhere" / "keep") << "keep";
    fs::create_directory_symlink(tmp / "elsewhere", tmp / ".extract_Halvenor_Linked");
    const std::vector<fs::path> others = {tmp / ".extract_Halvenor.Older1", tmp / ".mount_Halvenor_abcdefg",
                                          tmp / ".extract_Halvenor_ab-def"};
    for (const auto& other : others) fs::create_directory(other);

    Held live = hold(tmp, extract, "live");
    Held dead = hold(tmp, extract, "dead");
    ASSERT_GT(dead.helper, 0);
    ::kill(dead.helper, SIGKILL);
    dead.process->kill_now();
    ASSERT_TRUE(within(20s, [&] { return !helpers_of(image_).count(dead.helper); }));
    EXPECT_TRUE(present(dead.folder)) << "nobody was left to remove it";

    // A short run: once its helper has ended, its sweep has too.
    auto env = no_display;
    env["TMPDIR"] = tmp.native();
    if (extract) env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
    ConsoleProcess next({}, env, image_);
    auto done = next.wait_for(30s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_TRUE(within(30s, [&] { return helpers_of(image_).size() == 1; }));  // the live run's

    EXPECT_FALSE(present(dead.folder)) << dead.folder;
    EXPECT_FALSE(present(report(done->out).at("APPDIR")));
    EXPECT_EQ(halvenor::testing::read_text(live.folder / "data.txt"), "payload");
    EXPECT_EQ(halvenor::testing::read_text(tmp / ".extract_Halvenor_Linked" / "keep"), "keep");
    for (const auto& other : others) EXPECT_TRUE(fs::is_directory(other)) << other;

    live.process->kill_now();
    EXPECT_TRUE(gone_within(live.folder, 20s));
    EXPECT_TRUE(within(20s, [&] { return helpers_of(image_).empty(); }));
    fs::remove_all(tmp);
  }
}

// Every run sweeps while others make, fill and use their folders: none loses its own.
TEST_F(Runtime, RunsStartedTogetherAllRunFromTheirOwnFolders) {
  const fs::path tmp = halvenor::testing::scratch_directory("appimage-tmp");
  auto env = no_display;
  env["TMPDIR"] = tmp.native();
  env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
  std::vector<std::unique_ptr<ConsoleProcess>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(std::make_unique<ConsoleProcess>(std::vector<std::string>{}, env, image_));
  for (auto& run : runs) {
    auto done = run->wait_for(60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_EQ(report(done->out).at("DATA"), "payload");
  }
  EXPECT_TRUE(within(30s, [&] { return helpers_of(image_).empty(); }));
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

// An update renames the new image over the path at any moment, also while a run of the old
// one is starting: here after the kernel has started the file and before the runtime has read
// anything. The run goes on with the bytes it was started from, and tells the application the
// path it was started as.
TEST_F(Runtime, ARunWhoseImageIsRenamedOverAsItStartsRunsTheBytesItWasStartedFrom) {
  const fs::path replacement = dir_ / "Replacement.AppImage";
  ASSERT_NO_FATAL_FAILURE(pack("replacement", replacement));
  for (const bool extract : {true, false}) {
    SCOPED_TRACE(extract ? "extraction" : "mounted where FUSE can be used");
    const fs::path started = dir_ / (extract ? "Extracted.AppImage" : "Default.AppImage");
    const fs::path incoming = dir_ / "incoming.AppImage";
    fs::copy_file(image_, started);
    fs::copy_file(replacement, incoming);
    auto env = no_display;
    env["EXIT_WITH"] = "7";
    if (extract) env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
    auto done = run_held_at_exec(
        started, env,
        [&](pid_t pid) {
          fs::rename(incoming, started);
          EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").native(), started.native() + " (deleted)");
        },
        30s);
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->status, 7) << done->err;
    const auto values = report(done->out);
    EXPECT_EQ(values.at("DATA"), "payload");
    EXPECT_EQ(values.at("APPIMAGE"), started.native());
    EXPECT_TRUE(gone_within(values.at("APPDIR"), 20s)) << values.at("APPDIR");
  }
}

TEST(ConsoleImage, IsATypeTwoAppImageThatAThirdPartyReaderLists) {
  const std::string image = HALVENOR_APPIMAGE_FILE;
  EXPECT_EQ(appimage_get_type(image.c_str(), false), 2);
  char** files = appimage_list_files(image.c_str());
  ASSERT_NE(files, nullptr);
  std::set<std::string> names;
  for (char** f = files; *f != nullptr; ++f) names.insert(*f);
  appimage_string_list_free(files);
  for (const char* expected : {"AppRun", "halvenor.desktop", "halvenor.svg", ".DirIcon", "usr/bin/halvenor-desktop",
                               "usr/bin/halvenor"}) {
    EXPECT_TRUE(names.count(expected)) << expected;
  }

  // The desktop entry inside passes the desktop's own validator.
  char* entry = nullptr;
  unsigned long size = 0;
  ASSERT_TRUE(appimage_read_file_into_buffer_following_symlinks(image.c_str(), "halvenor.desktop", &entry, &size));
  const fs::path copy = halvenor::testing::scratch_directory("appimage-entry") / "halvenor.desktop";
  std::ofstream(copy) << std::string(entry, size);
  std::free(entry);
  const std::string validator =
      halvenor::test::missing_programs({{"/usr/bin/desktop-file-validate", "desktop-file-utils"}});
  if (HALVENOR_PART_NEEDS(validator.empty(), "not installed: " + validator)) {
    EXPECT_EQ(std::system(("/usr/bin/desktop-file-validate '" + copy.native() + "'").c_str()), 0);
  }
}

TEST(ConsoleImage, RunsTheConsoleWithAndWithoutExtraction) {
  const nlohmann::json generated = nlohmann::json::parse(
      halvenor::testing::read_text(fs::path(HALVENOR_BUILD_DIR) / "generated" / "build_identity.json"));
  for (std::optional<std::string> variable : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    SCOPED_TRACE(variable.value_or("unset"));
    auto env = no_display;
    env["APPIMAGE_EXTRACT_AND_RUN"] = variable;
    ConsoleProcess run({"--update-build-info"}, env, HALVENOR_APPIMAGE_FILE);
    auto done = run.wait_for(60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_EQ(nlohmann::json::parse(done->out), generated);
  }
  ConsoleProcess protocol({"--appimage-extract-and-run", "--update-protocol"}, no_display, HALVENOR_APPIMAGE_FILE);
  auto done = protocol.wait_for(60s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->out, "1\n");
}

}  // namespace
