/*
 * Runs the functions that hand an address, a folder or a mail link to the desktop's opener, with a
 * shell script named xdg-open put first on PATH in its place. A test makes a call, then compares
 * the returned sentence and the script's record file with what it expects; tests needing other
 * behaviour overwrite the script. PATH and FAKE_OPENER_STATUS belong to the whole process, so
 * SetUp sets up both before each test.
 */
#include "links/links.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foreground_opener.hpp"
#include "halvenor/build_identity.hpp"
#include "util/ignored_signals.hpp"

using namespace halvenor;

namespace {

// A fake opener first on PATH: it records its arguments, one per line, and exits with the
// status in FAKE_OPENER_STATUS.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/links-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    record_ = dir_ / "record";
    {
      // The inner scope closes the stream, so the whole script is on disk before anything can run
      // it.
      std::ofstream script(bin_ / "xdg-open");
      // The script appends, so several openings in one test add up, and an unchanged record proves
      // that nothing more was started. Without FAKE_OPENER_STATUS it exits with 0.
      script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" << record_.string()
             << "\"; done\nexit ${FAKE_OPENER_STATUS:-0}\n";
    }
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    ::unsetenv("FAKE_OPENER_STATUS");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Gives an empty string while no opener has run, since the record file does not exist yet.
  std::string recorded() const {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_, bin_, record_;
  std::string old_path_;
};

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Lists this process's threads by name through Linux's /proc. A thread that ends between the
// listing and the read only adds an empty name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace

TEST_F(FakeOpener, GoogleSignInAcceptsOnlyTheConnectAddress) {
  const std::string good = "https://" + std::string(build::web_console_host) + "/connect/?request=" + kUuid;
  // The scheme takes 8 characters, the path and query name 18 and the UUID 36, so 83 in total pins
  // the host at 21.
  ASSERT_EQ(good.size(), 83u);
  EXPECT_TRUE(links::open_google(good).ok());
  EXPECT_EQ(recorded(), good + "\n");

  const std::string host(build::web_console_host);
  // Several of these keep the accepted length and fail on content alone: the upper-case UUID, the
  // one with an x for its last hyphen, and the braced one, where 34 characters plus two braces
  // make 36 again.
  const std::string refused[] = {
      "https://" + host + "/connect/?request=0F8FAD5B-D9CB-469F-A165-70867728950E",
      "https://" + host + "/connect/?request=" + kUuid + "0",
      "https://" + host + "/connect/?request=" + kUuid.substr(1),
      "https://" + host + "/connect/?request={" + kUuid.substr(1, 34) + "}",
      "https://evil.halvenor.test/connect/?request=" + kUuid,
      "http://" + host + "/connect/?request=" + kUuid,
      "https://" + host + "/connect/?other=" + kUuid,
      "https://" + host + "/connect/?request=0f8fad5b-d9cb-469f-a165x70867728950e",
  };
  for (const auto& address : refused) {
    const auto r = links::open_google(address);
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error(), "Invalid Google sign-in address.");
  }
  EXPECT_EQ(recorded(), good + "\n");  // nothing else was started

  ::setenv("FAKE_OPENER_STATUS", "4", 1);
  // The address is the one accepted above, so this sentence can only come from the opener's exit
  // status.
  const auto failed = links::open_google(good);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not open your browser. Retry Google sign-in.");
}

TEST_F(FakeOpener, ConfigurationOpensTheFolderOfAnExistingFile) {
  // The space in the name shows that the folder travels as one argument: a split one would be
  // recorded on two lines.
  const auto folder = dir_ / "conf dir";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "guardrails.toml") << "x";

  EXPECT_TRUE(links::show_configuration((folder / "guardrails.toml").string()).ok());
  EXPECT_EQ(recorded(), folder.string() + "\n");

  // A directory, a relative name, a missing file and an empty path are all refused. The last entry
  // has a NUL after the name of a file that exists; code treating it as a C string would stop
  // there and accept it.
  const std::pair<std::string, std::string> refused[] = {
      {folder.string(), "Configuration file is unavailable."},
      {"guardrails.toml", "Configuration file is unavailable."},
      {(folder / "missing.toml").string(), "Configuration file is unavailable."},
      {"", "Configuration file is unavailable."},
      {(folder / "guardrails.toml").string() + std::string(1, '\0') + "x", "Configuration file is unavailable."},
  };
  for (const auto& [path, sentence] : refused) {
    const auto r = links::show_configuration(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), sentence);
  }

  // The byte 0xff never occurs in UTF-8. The file itself exists, so the refusal comes from the
  // folder's name and has its own sentence.
  const auto bad = dir_ / std::string("bad\xff");
  std::filesystem::create_directories(bad);
  std::ofstream(bad / "f.toml") << "x";
  const auto r = links::show_configuration((bad / "f.toml").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid configuration directory.");

  ::setenv("FAKE_OPENER_STATUS", "1", 1);
  const auto failed = links::show_configuration((folder / "guardrails.toml").string());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not open the configuration folder.");
}

TEST_F(FakeOpener, SupportMailNamesTheAddressWhenItFails) {
  EXPECT_TRUE(links::contact_support().ok());
  EXPECT_EQ(recorded(), "mailto:" + std::string(build::support_address) + "\n");
  ::setenv("FAKE_OPENER_STATUS", "3", 1);
  const auto r = links::contact_support();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not open your email app. Email " + std::string(build::support_address) + " for support.");
}

TEST_F(FakeOpener, MissingOpenerOrSignalGivesTheCallersText) {
  ::setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  // PATH now holds only a directory that was never created, so no opener can be found.
  auto r = links::open_external("https://example.com/", "Could not open your browser.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not open your browser.");

  ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  {
    // Truncating keeps the file's mode, so the new script stays executable. It kills itself, which
    // leaves a signal instead of an exit status, and the caller must see the same sentence.
    std::ofstream script(bin_ / "xdg-open", std::ios::trunc);
    script << "#!/bin/sh\nkill -9 $$\n";
  }
  r = links::open_external("https://example.com/", "Could not open your browser.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not open your browser.");
}

TEST_F(FakeOpener, TargetIsOneArgumentWithoutAShell) {
  // A shell would run the touch and split the text at the semicolon. The record must hold the
  // target unchanged, and no file may appear in the working directory.
  const std::string target = "https://example.com/ $(touch pwned); echo";
  EXPECT_TRUE(links::open_external(target, "x").ok());
  EXPECT_EQ(recorded(), target + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FakeOpener, OpenerStreamsAreTheNullDevice) {
  {
    std::ofstream script(bin_ / "xdg-open", std::ios::trunc);
    // Inside the command substitution $$ is still the script's own process, so the links read are
    // the streams the opener was given and not the substitution's pipe.
    script << "#!/bin/sh\nstreams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\nprintf '%s\\n' \"$streams\" > \""
           << record_.string() << "\"\n";
  }
  EXPECT_TRUE(links::open_external("https://example.com/", "x").ok());
  EXPECT_EQ(recorded(), "/dev/null\n/dev/null\n/dev/null\n");
}

// The console ignores the broken-pipe and file-size signals; the opener begins with their
// default handling, as any program expects to.
TEST_F(FakeOpener, OpenerStartsWithTheDefaultHandlingOfTheSignalsTheConsoleIgnores) {
  {
    std::ofstream script(bin_ / "xdg-open", std::ios::trunc);
    // An ignored signal stays ignored across exec, so the script's own SigIgn mask shows what it
    // inherited.
    script << "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > \"" << record_.string() << "\"\n";
  }
  struct sigaction pipe_before {}, size_before {};
  // A null new action only reads the current handling. It is put back before the first assertion
  // after the call, so a failure cannot leave the test process ignoring these signals.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &size_before), 0);
  util::ignore_console_signals();
  const bool opened = links::open_external("https://example.com/", "x").ok();
  ::sigaction(SIGPIPE, &pipe_before, nullptr);
  ::sigaction(SIGXFSZ, &size_before, nullptr);
  ASSERT_TRUE(opened);
  // The mask is hexadecimal, with signal n at bit n - 1: SIGPIPE, 13 on Linux, is bit 12, or
  // 0x1000.
  const std::uint64_t ignored = std::stoull(recorded(), nullptr, 16);
  EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, 0u);
  EXPECT_EQ((ignored >> (SIGXFSZ - 1)) & 1, 0u);
}

TEST_F(FakeOpener, AnOpenerStillRunningAtTheWaitHasOpenedAndIsReapedWhenItEnds) {
  using namespace std::chrono_literals;
  // Replaces the fixture's script with one that blocks until release, so it is certain to be
  // running when the 300 ms wait ends.
  test::ForegroundOpener browser(bin_, dir_);
  const auto start = std::chrono::steady_clock::now();
  const auto r = links::open_external("https://example.com/", "Could not open your browser.", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok());
  // The lower bound shows that the call used its whole wait; the upper one shows that it did not
  // wait for the opener to exit.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(browser.target(), "https://example.com/");
  const auto pid = browser.pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(test::ForegroundOpener::exists(*pid)) << "the opener was stopped instead of left running";

  // The browser is closed: its failure status changes nothing, and the opener is reaped
  // without anyone waiting for it; the thread that reaped it ends with it.
  browser.release();
  EXPECT_TRUE(test::ForegroundOpener::gone(*pid, 10s)) << "the opener was never reaped";
  auto reaper_running = [] {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), "child-reaper") != names.end();
  };
  // The process is reaped shortly before the thread that did it ends, so the name may linger. Up
  // to 500 rounds of 10 ms allow it about five seconds.
  for (int i = 0; i < 500 && reaper_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(reaper_running());
}
