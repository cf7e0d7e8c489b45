// The display session a window records and the relaunch that carries it into a transient
// user unit, with a stand-in systemd-run that starts a "window" holding "window.lock".
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/update_installation/window_session.hpp"
#include "stand_ins.hpp"
#include "support/file_events.hpp"
#include "temp_tree.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using namespace halvenor::platform::updater::native::installation;
using halvenor::test::FakeEnvironment;
using halvenor::test::FileEvents;
using halvenor::test::file_mode;
using halvenor::test::file_text;
using halvenor::test::LockHolder;
using halvenor::test::put_file;
using halvenor::test::RecordingProgram;
using halvenor::test::TempTree;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(SessionValue, TextWithoutControlCharactersUpToItsLimit) {
  struct Case {
    std::string value;
    bool kept;
  };
  const Case cases[] = {
      {"", true},
      {":0", true},
      {"unix:path=/run/user/1000/bus,guid=ab", true},
      {"wayland-\xc3\xa9", true},
      {std::string(8'192, 'a'), true},
      {std::string(8'193, 'a'), false},
      {":0\n", false},
      {"\x1b[0m", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {"a\xc2\xa0", true},   // U+00A0, the first character past the control range
      {"\xe9", false},       // Latin-1
      {"\xed\xa0\x80", false},  // a surrogate
      {"\xc0\xaf", false},      // an overlong "/"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_value(c.value), c.kept) << c.value.substr(0, 20) << " (" << c.value.size() << " bytes)";
  }
}

TEST(TransientUnitName, SecondsAndProcessId) {
  using std::chrono::system_clock;
  EXPECT_EQ(transient_unit_name(system_clock::time_point(std::chrono::seconds(1794473194)), 4321),
            "halvenor-desktop-1794473194-4321");
  EXPECT_EQ(transient_unit_name(system_clock::time_point(std::chrono::milliseconds(1999)), 7),
            "halvenor-desktop-1-7");
  EXPECT_EQ(transient_unit_name(system_clock::time_point(-std::chrono::seconds(90)), 7), "halvenor-desktop-0-7");
}

class WindowSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage::private_directory(update_dir_));
    env_.set("XDG_DATA_HOME", data_.native());
    env_.set("XDG_CONFIG_HOME", (tree_ / "config").native());
  }

  System system() const {
    System s;
    s.environment = env_.lookup();
    s.systemd_run = systemd_run_.path().native();
    s.window_wait = 5s;
    s.window_poll = 20ms;
    return s;
  }

  // Waits until no "window" holds the lock any more, so the next relaunch is not skipped.
  void wait_until_window_gone() {
    const auto deadline = Clock::now() + 10s;
    while (!storage::lock(update_dir_, storage::window_lock_file)) {
      ASSERT_LT(Clock::now(), deadline) << "the stand-in window never ended";
      std::this_thread::sleep_for(20ms);
    }
  }

  // The arguments that always follow the session variables.
  Args tail() const {
    return {"--setenv=XDG_DATA_HOME=" + data_.native(), "--setenv=XDG_CONFIG_HOME=" + (tree_ / "config").native(),
            "--setenv=APPIMAGE_EXTRACT_AND_RUN=1", managed_image(update_dir_).native()};
  }

  TempTree tree_;
  std::filesystem::path data_ = tree_ / "data";
  std::filesystem::path update_dir_ = data_ / "halvenor/desktop";
  FakeEnvironment env_;
  // Held by a test that keeps the stand-in window open until it lets it go.
  std::filesystem::path window_gate_ = [this] {
    put_file(tree_ / "window-gate", "");
    return tree_ / "window-gate";
  }();
  // Its window is up, and has cleared the note of its start, before the starter's call returns:
  // a note written only once the call has returned would outlive the window it announces.
  RecordingProgram systemd_run_{tree_ / "bin", "systemd-run",
                                halvenor::test::window_up_before_return_stand_in(update_dir_, window_gate_)};
};

TEST_F(WindowSession, RememberedSessionHoldsTheVariablesThatPass) {
  FakeEnvironment session({{"DISPLAY", ":0"},
                           {"XAUTHORITY", ""},
                           {"XDG_RUNTIME_DIR", "/run/user/1000\n"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                           {"HOME", "/not/saved"}});
  ASSERT_TRUE(remember_session(update_dir_, session.lookup()));
  EXPECT_EQ(file_text(update_dir_ / "window-session.json"),
            R"({"DBUS_SESSION_BUS_ADDRESS":"unix:path=/run/user/1000/bus","DISPLAY":":0","XAUTHORITY":""})");
  EXPECT_EQ(file_mode(update_dir_ / "window-session.json"), 0600);

  // Each save replaces the whole file.
  FakeEnvironment wayland({{"WAYLAND_DISPLAY", "wayland-0"}});
  ASSERT_TRUE(remember_session(update_dir_, wayland.lookup()));
  EXPECT_EQ(file_text(update_dir_ / "window-session.json"), R"({"WAYLAND_DISPLAY":"wayland-0"})");
  FakeEnvironment none;
  ASSERT_TRUE(remember_session(update_dir_, none.lookup()));
  EXPECT_EQ(file_text(update_dir_ / "window-session.json"), "{}");
}

TEST_F(WindowSession, AnOpenWindowNeedsNoRelaunch) {
  put_file(update_dir_ / "window.lock", "", 0600);
  LockHolder window(update_dir_ / "window.lock");
  // A reopen that waited out the window wait would take its minute; one that sees the held
  // lock takes one attempt, far below 10 s however loaded the machine.
  System s = system();
  s.window_wait = 60s;
  const auto started = Clock::now();
  auto st = reopen(update_dir_, s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(systemd_run_.calls().empty());
}

TEST_F(WindowSession, RelaunchCarriesTheRecordedSessionAndWaitsForTheWindow) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nothing: no session file
    Args session_args;
  };
  const Case cases[] = {
      {"no session file", std::nullopt, {}},
      {"a saved session",
       R"({"DISPLAY":":0","XAUTHORITY":"","XDG_RUNTIME_DIR":"/run/user/1000"})",
       {"--setenv=DISPLAY=:0", "--setenv=XAUTHORITY=", "--setenv=XDG_RUNTIME_DIR=/run/user/1000"}},
      {"a hand-edited file",
       R"({"DBUS_SESSION_BUS_ADDRESS":"unix:path=/b","DISPLAY":7,"WAYLAND_DISPLAY":"w\n","XAUTHORITY":{"a":1},)"
       R"("XDG_RUNTIME_DIR":"x\u0085","OTHER":"kept out"})",
       {"--setenv=DBUS_SESSION_BUS_ADDRESS=unix:path=/b"}},
      {"a file that is not an object", R"(["DISPLAY",":0"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(update_dir_ / "window-session.json");
    std::filesystem::remove(tree_ / "bin/systemd-run.calls");
    if (c.file) put_file(update_dir_ / "window-session.json", *c.file, 0600);
    // The window stays up until the case has looked, however slowly the starter goes on.
    std::optional<LockHolder> window_open(std::in_place, window_gate_);

    const auto before = std::chrono::system_clock::now();
    auto st = reopen(update_dir_, system());
    ASSERT_TRUE(st) << st.error();
    const auto after = std::chrono::system_clock::now();

    auto calls = systemd_run_.calls();
    ASSERT_EQ(calls.size(), 1u);
    const Args& args = calls[0];
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ(Args(args.begin(), args.begin() + 4), (Args{"--user", "--collect", "--quiet", "--property=Type=exec"}));
    // The unit name is taken between the two clock readings by this very process.
    bool named = false;
    for (auto t = before - 1s; t <= after + 1s && !named; t += 1s) {
      named = args[4] == "--unit=" + transient_unit_name(t, ::getpid());
    }
    EXPECT_TRUE(named) << args[4];
    Args expected_rest = c.session_args;
    for (auto& a : tail()) expected_rest.push_back(a);
    EXPECT_EQ(Args(args.begin() + 5, args.end()), expected_rest);
    // The window came up while the start was still being made: the note was there for it to
    // clear, and nothing is left to hold off the next start (the next case's).
    EXPECT_FALSE(std::filesystem::exists(update_dir_ / std::string(relaunch_file)))
        << "the note of the start outlived the window it announced";
    window_open.reset();
    wait_until_window_gone();
  }
}

// An update run holds "window.lock" together with "relaunch.lock" for its whole swap: that is
// no window, and the swap does not count against the wait, however long it lasts. A window
// that takes the lock as the run lets it go is found; a hold past `swap_wait` is not waited
// out.
TEST_F(WindowSession, AnUpdateRunsHoldOnTheWindowLockIsNoWindow) {
  put_file(update_dir_ / "window.lock", "", 0600);
  put_file(update_dir_ / "relaunch.lock", "", 0600);
  System s = system();
  s.window_wait = 1s;
  s.swap_wait = 60s;
  std::optional<LockHolder> run_window(std::in_place, update_dir_ / "window.lock");
  std::optional<LockHolder> run_turn(std::in_place, update_dir_ / "relaunch.lock");

  FileEvents looks_at_window(update_dir_ / "window.lock", IN_CLOSE);
  std::atomic<bool> done = false;
  halvenor::util::Status st;
  std::thread waiting([&] {
    st = wait_for_window(update_dir_, s);
    done = true;
  });
  // Sixty looks, a look every 20 ms at most, outlast the window wait.
  int looks = 0;
  for (const auto by = Clock::now() + 60s; looks < 60 && !done && Clock::now() < by;) {
    if (looks_at_window.wait(1, 1s)) ++looks;
  }
  EXPECT_FALSE(done) << "the run's hold was taken for a window at look " << looks;

  // The window that was started meanwhile waits for the lock, and has it the moment the run
  // lets it go; the run lets its turn go after that, as a run does.
  std::optional<LockHolder> window;
  std::thread coming([&] { window.emplace(update_dir_ / "window.lock", LockHolder::when_free); });
  bool window_waits = false;
  for (const auto by = Clock::now() + 30s; !window_waits && Clock::now() < by;) {
    window_waits = halvenor::test::flock_use(update_dir_ / "window.lock").waiting > 0;
    if (!window_waits) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(window_waits) << "the window never waited for the lock";
  run_window.reset();
  coming.join();
  run_turn.reset();
  waiting.join();
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(st) << st.error();
  window.reset();

  // A hold that outlasts the longest swap is not waited out.
  s.window_wait = 100ms;
  s.swap_wait = 300ms;
  run_window.emplace(update_dir_ / "window.lock");
  run_turn.emplace(update_dir_ / "relaunch.lock");
  const auto started = Clock::now();
  st = wait_for_window(update_dir_, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), window_not_started_message);
  EXPECT_GE(Clock::now() - started, s.swap_wait);
}

TEST_F(WindowSession, RelaunchFailuresArePassedOnWithoutWaiting) {
  RecordingProgram refusing(tree_ / "bin", "refusing", "exit 1");
  struct Case {
    std::string name;
    std::string program;
    std::string session_file;
    std::string message;
  };
  const Case cases[] = {
      {"systemd-run refuses", refusing.path().native(), "", std::string(manager_refused_message)},
      {"systemd-run is missing", (tree_ / "bin/none").native(), "", std::string(cannot_start_manager_message)},
      {"the session file is not JSON", refusing.path().native(), "{\"DISPLAY\":", "Cannot read update state."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(update_dir_ / "window-session.json");
    if (!c.session_file.empty()) put_file(update_dir_ / "window-session.json", c.session_file, 0600);
    System s = system();
    s.systemd_run = c.program;
    const auto started = Clock::now();
    auto st = reopen(update_dir_, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.message);
    EXPECT_LT(Clock::now() - started, s.window_wait);
  }
  // Only the refusal reached the program; the unreadable file stopped before it.
  EXPECT_EQ(refusing.calls().size(), 1u);

  // Homes that cannot be handed on stop it before anything starts.
  std::filesystem::remove(update_dir_ / "window-session.json");
  env_.set("XDG_CONFIG_HOME", "/c\tx");
  auto st = reopen(update_dir_, system());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), control_character_message);
  EXPECT_TRUE(systemd_run_.calls().empty());
}

TEST_F(WindowSession, WaitingForTheWindow) {
  put_file(update_dir_ / "window.lock", "", 0600);
  System s = system();
  s.window_wait = 60s;

  // A window that comes up only after the wait has found the lock free once is found.
  FileEvents probes(update_dir_ / "window.lock", IN_CLOSE);
  std::optional<LockHolder> window;
  std::thread late([&] {
    if (probes.wait(1, 60s)) window.emplace(update_dir_ / "window.lock", LockHolder::when_free);
  });
  auto st = wait_for_window(update_dir_, s);
  late.join();
  ASSERT_TRUE(window.has_value()) << "the wait never tried the lock";
  EXPECT_TRUE(st) << st.error();
  window.reset();

  // None comes: the message after the whole wait, and the lock is left free.
  s.window_wait = 300ms;
  const auto started = Clock::now();
  st = wait_for_window(update_dir_, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The updated window did not start. Its restart will be retried.");
  EXPECT_GE(Clock::now() - started, s.window_wait);
  EXPECT_TRUE(storage::lock(update_dir_, storage::window_lock_file));

  // A lock file that is unsafe is reported at once.
  put_file(update_dir_ / "window.lock", "", 0644);
  st = wait_for_window(update_dir_, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The desktop operation lock is unsafe.");
}

}  // namespace
