// A window runs only as the installed build: a console that started from the image an update
// then replaced, and gets "window.lock" once the update has let it go, starts the installed
// copy in its place instead of running the old build. A console started while the update
// holds the lock waits for it, and the copy is started once whoever else asks for it. The
// same holds for a downloaded copy, whose first-run setup hands over to the installed copy
// and stages nothing of its own on its way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/linux/update_installation/window_session.hpp"
#include "platform/linux/updater/background_run.hpp"
#include "platform/linux/updater/first_run_setup.hpp"
#include "platform/linux/updater/setup_status.hpp"
#include "platform/linux/updater/window_build.hpp"
#include "platform/linux/updater/window_lock.hpp"
#include "relay/relay.hpp"
#include "runs_fixture.hpp"
#include "sensor/sensor_lock.hpp"
#include "shell/testing/fake_app.hpp"
#include "support/file_events.hpp"
#include "util/child_wait.hpp"

namespace {

using namespace halvenor::test;
using namespace halvenor::platform::updater::native;
namespace fs = std::filesystem;

// Blocks until the file that `watch` watches for opening was opened (a lock attempt opens it).
bool opened(int watch, std::chrono::milliseconds limit) {
  pollfd p{watch, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  alignas(inotify_event) char buffer[4096];
  return ::read(watch, buffer, sizeof buffer) > 0;
}

// Blocks until the entry `name` of the folder that `watch` watches was opened, or the child
// `pid` ended; false when `limit` passed first.
bool opened_or_ended(int watch, std::string_view name, pid_t pid, std::chrono::milliseconds limit) {
  const halvenor::util::UniqueFd gone = halvenor::util::exit_descriptor(pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p[2] = {{watch, POLLIN, 0}, {gone.get(), POLLIN, 0}};
    if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) < 1) return false;
    if (p[1].revents != 0) return true;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name) == name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// How the console's process ended (see the children below); a downloaded copy that handed
// over to the installed copy ends as one that gave way.
enum ConsoleEnd { gave_way = 0, start_failed = 1, window_opened = 3, stepped_aside = 4, setup_failed = 5, still_running = 6 };

// A process of the test, killed and reaped unless the test has reaped it.
struct Ended {
  pid_t pid = -1;
  ~Ended() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The bounds below are far above the milliseconds each step takes on a loaded machine.
constexpr auto step_limit = std::chrono::seconds(30);

// Holds a child process at a point of the test's choosing: the child says it got there and
// waits for the word to go on.
class Gate {
 public:
  Gate() {
    int held[2], go[2];
    if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    held_read_.reset(held[0]);
    held_write_.reset(held[1]);
    go_read_.reset(go[0]);
    go_write_.reset(go[1]);
  }
  bool usable() const { return go_write_.valid(); }
  // In the child, at the point: says so and waits (ends with status 2 when the test is gone).
  void pass() const {
    char byte = 'h';
    if (::write(held_write_.get(), &byte, 1) != 1 || ::read(go_read_.get(), &byte, 1) != 1) ::_exit(2);
  }
  // In the test, once the child is forked: whether it got to the point within `limit`.
  bool held(std::chrono::milliseconds limit) {
    held_write_.reset();
    go_read_.reset();
    pollfd p{held_read_.get(), POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(held_read_.get(), &byte, 1) == 1;
  }
  bool release() { return ::write(go_write_.get(), "g", 1) == 1; }

 private:
  halvenor::util::UniqueFd held_read_, held_write_, go_read_, go_write_;
};

class WindowBuild : public UpdateRuns {
 protected:
  // `systemd-run` as the update's own road calls it, whose window comes up only once the test
  // opens the gate; made the road's program for as long as it lives.
  struct GatedWindow {
    GatedWindow(const fs::path& tree, const fs::path& update_dir, native::installation::System& system)
        : gate(made(tree / "window-gate")),
          closed(std::in_place, gate),
          program(tree / "bin", "systemd-run-gated", window_stand_in(update_dir, gate)) {
      system.systemd_run = program.path().native();
    }
    void open() { closed.reset(); }
    static fs::path made(fs::path path) {
      put_file(path, "");
      return path;
    }

    fs::path gate;
    std::optional<LockHolder> closed;
    RecordingProgram program;
  };

  BackgroundOptions run_options() const {
    BackgroundOptions o;
    o.check = check_;
    o.system = system_;
    o.operation_wait = 300ms;
    o.handoff_wait = 2s;
    o.sensor_time_limit = 10s;
    return o;
  }

  // The update run in a process of its own, to be held once it has taken "window.lock" and
  // before it renames the candidate over the managed image.
  void start_run() {
    ASSERT_TRUE(run_gate_.usable());
    run_.pid = ::fork();
    ASSERT_GE(run_.pid, 0);
    if (run_.pid == 0) {
      BackgroundOptions o = run_options();
      o.window_held = [this] { run_gate_.pass(); };
      ::_exit(background_run(dir_, o) ? 0 : 1);
    }
  }
  void start_held_run() {
    ASSERT_NO_FATAL_FAILURE(start_run());
    ASSERT_TRUE(run_gate_.held(step_limit)) << "the run was not held";
    ASSERT_EQ(file_text(managed()), installed_image_) << "held before the rename";
  }

  // The console of the installed build, started now, so it runs that build's bytes; it tries
  // "window.lock" for `lock_wait` before it takes it as held by another window. Once it holds
  // the lock, `at_build_check` runs before it asks whether it is the installed build, and
  // `once_up` once it is the window.
  void start_console(std::chrono::nanoseconds lock_wait, std::function<void()> at_build_check = [] {},
                     std::function<void()> once_up = [] {}) {
    start_console_of(older_, console_, lock_wait, std::move(at_build_check), std::move(once_up));
  }
  // The same for a console of `running`, whose process `console` stands for.
  void start_console_of(const ReleaseFixture& running, Ended& console, std::chrono::nanoseconds lock_wait,
                        std::function<void()> at_build_check = [] {}, std::function<void()> once_up = [] {}) {
    console.pid = ::fork();
    ASSERT_GE(console.pid, 0);
    if (console.pid == 0) {
      auto [fake, app] = halvenor::shell::testing::FakeApp::create();
      const WindowPluginOptions o{
          .active = [] { return true; },
          .directory = [this]() -> halvenor::util::Result<fs::path> { return dir_; },
          .lock_wait = lock_wait,
          .on_busy = [] { ::_exit(stepped_aside); },
          .superseded =
              [&](const fs::path& dir) {
                at_build_check();
                return superseded(dir, running.build(), check_.key, check_.base_url);
              },
          .give_way = [this](const fs::path& dir) { ::_exit(start_installed_copy(dir, system_) ? gave_way : start_failed); },
      };
      if (!window_plugin_with(o).setup(app)) ::_exit(setup_failed);
      once_up();
      ::_exit(window_opened);
    }
  }

  // What the setup of a downloaded copy of the installed build's release reaches: this update
  // directory and the stand-ins, the environment kept alive with it (the setup thread may
  // outlive a failed test).
  installation::InstallOptions download_options() const {
    installation::InstallOptions o;
    o.directory = [dir = dir_] { return halvenor::util::Result<fs::path>(dir); };
    o.build = older_.build();
    o.key = check_.key;
    o.base_url = check_.base_url;
    o.client = check_.client;
    o.system = system_;
    auto environment = std::make_shared<FakeEnvironment>(env_);
    o.system.environment = [environment](const char* name) { return environment->lookup()(name); };
    o.sensor_time_limit = 10s;
    return o;
  }

  // A window process started from that download: its first-run setup runs, and the process
  // ends once the setup has asked it to (or the setup failed).
  void start_download() {
    download_.pid = ::fork();
    ASSERT_GE(download_.pid, 0);
    if (download_.pid == 0) {
      auto [fake, app] = halvenor::shell::testing::FakeApp::create();
      app.manage(std::make_shared<halvenor::sensor::SensorLock>());
      auto status = std::make_shared<installation::SetupStatus>();
      app.manage(status);
      const auto failed = [&] {
        auto guard = status->mutex.lock();
        return status->value && status->value->value("state", "") == "error";
      };
      if (!installation::start_setup_with(app, download_options())) ::_exit(setup_failed);
      fake->pump_until([&] { return fake->exit_code().has_value() || failed(); }, 2 * step_limit);
      ::_exit(fake->exit_code() == 0 ? gave_way : failed() ? setup_failed : still_running);
    }
  }

  // Lets the run go on and expects it to finish the update.
  void finish_run() {
    ASSERT_TRUE(run_gate_.release());
    const auto run_status = halvenor::util::wait_child_for(run_.pid, step_limit);
    ASSERT_TRUE(run_status && *run_status) << "the run did not end";
    run_.pid = -1;
    EXPECT_TRUE(WIFEXITED(**run_status) && WEXITSTATUS(**run_status) == 0) << **run_status;
    EXPECT_EQ(saved().state, "updated");
    EXPECT_EQ(file_text(managed()), offered_image_);
    EXPECT_EQ(handed_off(), offered_.version + "\n");
  }

  // The console gave way to the installed copy, which was started once.
  void expect_installed_copy_started_once() {
    const auto console_status = halvenor::util::wait_child_for(console_.pid, step_limit);
    ASSERT_TRUE(console_status && *console_status) << "the console did not end";
    console_.pid = -1;
    ASSERT_TRUE(WIFEXITED(**console_status)) << **console_status;
    EXPECT_EQ(WEXITSTATUS(**console_status), gave_way)
        << "3: the old build went on to open its window; 4: it never got the lock; 1: the installed copy did not start";
    ASSERT_EQ(systemd_run_.calls().size(), 1u);
    EXPECT_EQ(systemd_run_.calls()[0].back(), managed().native());
  }

  Gate run_gate_;
  Ended run_;
  Ended console_;
  Ended download_;
};

// Waits until no process holds "window.lock": a stand-in window has come and gone.
void wait_until_no_window(const fs::path& dir) {
  const auto gone_by = std::chrono::steady_clock::now() + step_limit;
  while (!storage::lock(dir, storage::window_lock_file)) {
    ASSERT_LT(std::chrono::steady_clock::now(), gone_by) << "the window never ended";
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(WindowBuild, AWindowGivesWayOnlyToAManagedImageThatIsTheInstalledBuild) {
  struct Case {
    const char* name;
    const ReleaseFixture& running;
    std::function<void()> arrange;
    bool gives_way;
  };
  const auto installed_offered = [&] {
    put_file(managed(), offered_image_, 0700);
    ASSERT_TRUE(save_record(dir_, offered_release_));
  };
  const std::vector<Case> cases = {
      {"the installed build", older_, [] {}, false},
      {"an update installed since it started", older_, installed_offered, true},
      // What it starts in its place gives way no further.
      {"the copy started in its place", offered_, installed_offered, false},
      {"a swap that has not saved its record yet", offered_, [&] { put_file(managed(), offered_image_, 0700); },
       false},
      {"a managed image changed by hand", older_,
       [&] {
         installed_offered();
         put_file(managed(), offered_image_ + "#", 0700);
       },
       false},
      {"no record", older_, [&] { fs::remove(dir_ / "installation.json"); }, false},
      {"an unreadable record", older_, [&] { put_file(dir_ / "installation.json", "{"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(managed(), installed_image_, 0700);
    ASSERT_TRUE(save_record(dir_, installed_));
    c.arrange();
    EXPECT_EQ(superseded(dir_, c.running.build(), check_.key, check_.base_url), c.gives_way);
  }
}

TEST_F(WindowBuild, AConsoleStartedDuringASwapStartsTheInstalledCopyOnceInsteadOfRunningTheOldBuild) {
  stage(true, offered_image_);
  ASSERT_NO_FATAL_FAILURE(start_held_run());
  // It waits for "window.lock" longer than the run needs to finish.
  halvenor::util::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.get(), (dir_ / "window.lock").c_str(), IN_OPEN), 0);
  ASSERT_NO_FATAL_FAILURE(start_console(step_limit));
  ASSERT_TRUE(opened(watch.get(), step_limit)) << "the console never asked for the window lock";
  ASSERT_NO_FATAL_FAILURE(finish_run());
  ASSERT_NO_FATAL_FAILURE(expect_installed_copy_started_once());
}

// The run holds "window.lock" for its whole swap, longer than a console waits for an open window
// to go: a console that finds it busy past its own wait learns that no window holds it, and
// waits for the run instead of stepping aside.
TEST_F(WindowBuild, AConsoleThatOutwaitsItsLockWaitDuringTheSwapStillStartsTheInstalledCopyOnce) {
  stage(true, offered_image_);
  ASSERT_NO_FATAL_FAILURE(start_held_run());
  halvenor::util::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_OPEN), 0);
  ASSERT_NO_FATAL_FAILURE(start_console(200ms));
  // Held until the console, its own wait over, has looked at who holds the lock (or has ended).
  ASSERT_TRUE(opened_or_ended(watch.get(), "relaunch.lock", console_.pid, step_limit));
  ASSERT_NO_FATAL_FAILURE(finish_run());
  ASSERT_NO_FATAL_FAILURE(expect_installed_copy_started_once());
}

// An update run relaunches the window that was open before the update, and an old console that
// got "window.lock" just after the run let it go gives way too. The run's window is not up yet
// when the console looks: "window.lock" shows a window only once it is up. The managed copy is
// still started once.
TEST_F(WindowBuild, ARelaunchAndAConsoleThatGivesWayStartTheInstalledCopyOnce) {
  stage(true, offered_image_);
  {
    State state = saved();
    state.pending->reopen_window = true;
    ASSERT_TRUE(save(dir_, state));
  }
  // The window systemd-run starts comes up only when the test says so.
  GatedWindow window(tree_.root(), dir_, system_);
  system_.window_wait = step_limit;

  // The run, all the way to its wait for the window it relaunched.
  FileEvents relaunched(tree_ / "bin", IN_CLOSE_WRITE);
  run_.pid = ::fork();
  ASSERT_GE(run_.pid, 0);
  if (run_.pid == 0) ::_exit(background_run(dir_, run_options()) ? 0 : 1);
  ASSERT_TRUE(relaunched.wait(1, step_limit, "systemd-run-gated.calls")) << "the run relaunched no window";

  // The old console takes the free lock, and is held while it holds it.
  Gate console_gate;
  ASSERT_TRUE(console_gate.usable());
  ASSERT_NO_FATAL_FAILURE(start_console(step_limit, [&] { console_gate.pass(); }));
  ASSERT_TRUE(console_gate.held(step_limit)) << "the console never held the lock";

  // The run takes the console's hold for its window and ends.
  const auto run_status = halvenor::util::wait_child_for(run_.pid, step_limit);
  ASSERT_TRUE(run_status && *run_status) << "the run did not end";
  run_.pid = -1;
  EXPECT_TRUE(WIFEXITED(**run_status) && WEXITSTATUS(**run_status) == 0) << **run_status;
  EXPECT_EQ(saved().state, "updated");

  // The console finds itself superseded and gives way, while the run's window is not up yet.
  ASSERT_TRUE(console_gate.release());
  const auto console_status = halvenor::util::wait_child_for(console_.pid, std::chrono::duration_cast<std::chrono::milliseconds>(2 * step_limit));
  ASSERT_TRUE(console_status && *console_status) << "the console did not end";
  console_.pid = -1;
  ASSERT_TRUE(WIFEXITED(**console_status)) << **console_status;
  EXPECT_EQ(WEXITSTATUS(**console_status), gave_way) << "1: it started a copy that never came up";
  EXPECT_EQ(window.program.calls().size(), 1u) << "the managed copy was started more than once";

  // The window comes up and ends.
  window.open();
  ASSERT_TRUE(installation::wait_for_window(dir_, system_));
  wait_until_no_window(dir_);
}

// The window that a start brings up, on the window's own road, clears the note of that start:
// once it has gone again, the next start is not taken for one still on its way.
TEST_F(WindowBuild, AWindowThatComesUpClearsTheNoteOfTheStartThatBroughtItUp) {
  // This starter brings up no window itself: the test starts it when the start is made.
  RecordingProgram starter(tree_ / "bin", "systemd-run-only");
  system_.systemd_run = starter.path().native();
  system_.window_wait = step_limit;
  FileEvents started(tree_ / "bin", IN_CLOSE_WRITE);
  std::optional<halvenor::util::Status> first;
  std::jthread starting([&] { first = installation::reopen(dir_, system_); });
  ASSERT_TRUE(started.wait(1, step_limit, "systemd-run-only.calls")) << "nothing was started";

  // The installed build's window, up until the test lets it end.
  Gate up;
  ASSERT_TRUE(up.usable());
  ASSERT_NO_FATAL_FAILURE(start_console(step_limit, [] {}, [&] { up.pass(); }));
  ASSERT_TRUE(up.held(step_limit)) << "the window never came up";
  starting.join();
  ASSERT_TRUE(first && *first) << (first ? first->error() : "");
  ASSERT_TRUE(up.release());
  const auto ended = halvenor::util::wait_child_for(console_.pid, step_limit);
  ASSERT_TRUE(ended && *ended) << "the window did not end";
  console_.pid = -1;
  EXPECT_TRUE(WIFEXITED(**ended) && WEXITSTATUS(**ended) == window_opened) << **ended;

  // The window has gone: the next start is made.
  system_.systemd_run = systemd_run_.path().native();
  ASSERT_TRUE(installation::reopen(dir_, system_));
  EXPECT_EQ(systemd_run_.calls().size(), 1u)
      << "the note of the first start outlived the window it brought up: the next start was skipped";
  wait_until_no_window(dir_);
}

// Whether a window had stepped aside for the update when a downloaded copy was started.
enum class WindowBefore { None, SteppedAside };
void PrintTo(WindowBefore before, std::ostream* out) {
  *out << (before == WindowBefore::None ? "no window was open" : "a window stepped aside");
}

class DownloadedCopy : public WindowBuild, public ::testing::WithParamInterface<WindowBefore> {
 protected:
  // The update staged for the run, with the flag a window that stepped aside for it leaves.
  void stage_update(bool window_before) {
    stage(true, offered_image_);
    if (!window_before) return;
    State state = saved();
    state.pending->reopen_window = true;
    ASSERT_TRUE(save(dir_, state));
  }
};

// A copy the user downloaded of the installed build's release, started while an update run
// holds "window.lock" for its swap: no window holds that lock, so the copy waits for the run and
// then ends, and the installed copy comes up once, started by the copy or, for a window that
// stepped aside for the update, by the run.
TEST_P(DownloadedCopy, StartedDuringTheSwapItWaitsForTheRunAndOneInstalledWindowComesUp) {
  const bool window_before = GetParam() == WindowBefore::SteppedAside;
  ASSERT_NO_FATAL_FAILURE(stage_update(window_before));
  ASSERT_NO_FATAL_FAILURE(start_held_run());
  halvenor::util::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_OPEN), 0);
  ASSERT_NO_FATAL_FAILURE(start_download());
  // Held until the copy has looked at who holds "window.lock" (or has ended).
  ASSERT_TRUE(opened_or_ended(watch.get(), "relaunch.lock", download_.pid, step_limit));
  ASSERT_NO_FATAL_FAILURE(finish_run());

  const auto copy_status = halvenor::util::wait_child_for(download_.pid, 3 * step_limit);
  ASSERT_TRUE(copy_status && *copy_status) << "the downloaded copy did not end";
  const pid_t copy = download_.pid;
  download_.pid = -1;
  ASSERT_TRUE(WIFEXITED(**copy_status)) << **copy_status;
  EXPECT_EQ(WEXITSTATUS(**copy_status), gave_way) << "5: its setup failed; 6: it never ended";
  const auto calls = systemd_run_.calls();
  ASSERT_EQ(calls.size(), 1u) << "the installed copy must be started exactly once";
  EXPECT_EQ(calls[0].back(), managed().native());
  if (!window_before) {
    EXPECT_TRUE(calls[0][4].ends_with("-" + std::to_string(copy))) << "started by the copy: " << calls[0][4];
  }
  wait_until_no_window(dir_);
}

// How the process `process` ended within `limit`: its exit code, -1 for anything else.
int exit_code(Ended& process, std::chrono::milliseconds limit) {
  const auto status = halvenor::util::wait_child_for(process.pid, limit);
  if (!status || !*status) return -1;
  process.pid = -1;
  return WIFEXITED(**status) ? WEXITSTATUS(**status) : -1;
}

// The copy the user downloaded, started just before the update run holds the window for its
// swap: the copy's turn and its start of the managed image come first, then the run takes
// "relaunch.lock" and "window.lock", and only then does the window that start brought up come
// up, as the build the swap replaced. The run's hold is no window: the copy waits through it.
// That window gives way, the installed build comes up once, and the copy ends with status 0.
// The window the copy started comes up
// - (none was open) once the run has let the lock go, and starts the installed copy itself;
// - (one stepped aside) only after the run has brought back the window that stepped aside.
TEST_P(DownloadedCopy, StartedJustBeforeTheSwapItsWindowGivesWayAndOneInstalledWindowComesUp) {
  const bool window_before = GetParam() == WindowBefore::SteppedAside;
  ASSERT_NO_FATAL_FAILURE(stage_update(window_before));
  // systemd-run starts nothing itself: the test brings up each window it is asked for.
  RecordingProgram starter(tree_ / "bin", "systemd-run-only");
  system_.systemd_run = starter.path().native();
  system_.window_wait = step_limit;
  FileEvents starts(tree_ / "bin", IN_CLOSE_WRITE);
  const auto started_by = [&](std::size_t call, pid_t pid) {
    const auto calls = starter.calls();
    return calls.size() > call && calls[call].size() > 4 && calls[call].back() == managed().native() &&
           calls[call][4].ends_with("-" + std::to_string(pid));
  };

  // The copy takes its turn and starts the managed image; then the run comes to the swap.
  ASSERT_NO_FATAL_FAILURE(start_download());
  ASSERT_TRUE(starts.wait(1, step_limit, "systemd-run-only.calls")) << "the copy started nothing";
  EXPECT_TRUE(started_by(0, download_.pid)) << "the copy starts the managed image";
  ASSERT_NO_FATAL_FAILURE(start_run());
  ASSERT_TRUE(run_gate_.held(step_limit)) << "the run never held the window";
  ASSERT_EQ(file_text(managed()), installed_image_) << "held before the rename";
  {
    // The copy keeps looking for its window all through the run's hold.
    FileEvents looks(dir_ / "window.lock", IN_CLOSE);
    const halvenor::util::UniqueFd copy_ended = halvenor::util::exit_descriptor(download_.pid);
    EXPECT_TRUE(looks.wait_unless(3, step_limit, copy_ended.get()))
        << "the copy took the run's hold on the window lock for its window, and ended";
  }

  // The installed build's window, up once asked for, until the test lets it end.
  Ended installed_window;
  Gate up;
  ASSERT_TRUE(up.usable());
  const auto installed_window_comes_up = [&] {
    ASSERT_NO_FATAL_FAILURE(start_console_of(offered_, installed_window, step_limit, [] {}, [&] { up.pass(); }));
    ASSERT_TRUE(up.held(step_limit)) << "the installed build's window never came up";
  };
  halvenor::util::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_OPEN), 0);
  if (!window_before) {
    // The copy's window starts while the run holds the lock, waits for it, and gets it once
    // the run has let it go: it is the old build, and starts the installed copy in its place.
    // The run is let go only once that window waits inside its hold: it has found
    // "window.lock" taken and looks at "relaunch.lock". The copy looks there too, so it is
    // paused meanwhile; with the run holding both locks it holds neither while paused.
    ASSERT_EQ(::kill(download_.pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(start_console(200ms));
    const bool window_waits = opened_or_ended(watch.get(), "relaunch.lock", console_.pid, step_limit);
    ASSERT_EQ(::kill(download_.pid, SIGCONT), 0);
    ASSERT_TRUE(window_waits) << "the copy's window never looked at the run's turn";
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(console_.pid), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(ended.si_pid, 0) << "the copy's window ended inside the run's hold";
    ASSERT_TRUE(run_gate_.release());
    EXPECT_EQ(exit_code(run_, step_limit), 0) << "the run";
    const halvenor::util::UniqueFd console_ended = halvenor::util::exit_descriptor(console_.pid);
    ASSERT_TRUE(starts.wait_unless(1, step_limit, console_ended.get(), "systemd-run-only.calls"))
        << "the window that gave way started nothing in its place: no window is left";
    EXPECT_TRUE(started_by(1, console_.pid)) << "the window that gives way starts the managed image";
    ASSERT_NO_FATAL_FAILURE(installed_window_comes_up());
    EXPECT_EQ(exit_code(console_, step_limit), gave_way) << "the copy's window, of the old build";
  } else {
    // The run brings back the window that stepped aside; the copy's window comes up later.
    ASSERT_TRUE(run_gate_.release());
    const halvenor::util::UniqueFd run_ended = halvenor::util::exit_descriptor(run_.pid);
    ASSERT_TRUE(starts.wait_unless(1, step_limit, run_ended.get(), "systemd-run-only.calls"))
        << "the run brought no window back";
    EXPECT_TRUE(started_by(1, run_.pid)) << "the run starts the managed image";
    ASSERT_NO_FATAL_FAILURE(installed_window_comes_up());
    EXPECT_EQ(exit_code(run_, step_limit), 0) << "the run";
    ASSERT_NO_FATAL_FAILURE(start_console(200ms));
    EXPECT_EQ(exit_code(console_, step_limit), stepped_aside) << "the copy's window, of the old build";
  }
  EXPECT_EQ(saved().state, "updated");
  EXPECT_EQ(file_text(managed()), offered_image_);
  EXPECT_EQ(exit_code(download_, 3 * step_limit), gave_way) << "the downloaded copy: 5, its setup failed";
  EXPECT_EQ(starter.calls().size(), 2u) << "the managed image is started once for the copy and once as the installed build";

  // The one window of the installed build is the window until it ends.
  ASSERT_TRUE(up.release());
  EXPECT_EQ(exit_code(installed_window, step_limit), window_opened) << "the installed build's window";
  wait_until_no_window(dir_);
}

INSTANTIATE_TEST_SUITE_P(Window, DownloadedCopy, ::testing::Values(WindowBefore::None, WindowBefore::SteppedAside),
                         [](const ::testing::TestParamInfo<WindowBefore>& info) {
                           return info.param == WindowBefore::None ? "NoneWasOpen" : "OneSteppedAside";
                         });

// A downloaded copy ends once the installed copy it started is up. A page request that waited
// for its setup must start no sensor work in it: it would stage the download's sensor over the
// installed copy's while the process exits under it.
TEST_F(DownloadedCopy, ThatHandsOverItStagesNoSensorOfItsOwn) {
  State idle;
  idle.state = "idle";
  idle.latest = older_.version;
  ASSERT_TRUE(save(dir_, idle));
  // The window the setup starts comes up only when the test says so.
  GatedWindow window(tree_.root(), dir_, system_);
  system_.window_wait = step_limit;
  FileEvents relaunched(tree_ / "bin", IN_CLOSE_WRITE);

  auto [fake, app] = halvenor::shell::testing::FakeApp::create();
  app.manage(std::make_shared<halvenor::sensor::SensorLock>());
  app.manage(std::make_shared<installation::SetupStatus>());
  ASSERT_TRUE(installation::start_setup_with(app, download_options()));
  ASSERT_TRUE(relaunched.wait(1, step_limit, "systemd-run-gated.calls")) << "the setup started no window";

  // A page request, while the setup waits for the window it started.
  std::atomic<int> staged = 0;
  halvenor::relay::Options relay;
  relay.stable_binary = [&]() -> halvenor::util::Result<std::string> {
    ++staged;
    return halvenor::util::fail("The stable sensor copy was staged.");
  };
  relay.update_directory = [dir = dir_]() -> halvenor::util::Result<fs::path> { return dir; };
  std::optional<halvenor::util::Result<nlohmann::json>> answer;
  std::jthread request([&] {
    answer = halvenor::relay::relay(app, halvenor::relay::Relayed{nlohmann::json{{"action", "status"}}, {}, {}}, relay);
  });

  window.open();
  EXPECT_TRUE(fake->pump_until([&] { return fake->exit_code().has_value(); }, step_limit)) << "the copy never ended";
  EXPECT_EQ(fake->exit_code(), 0);
  request.join();
  EXPECT_EQ(staged, 0) << "the copy on its way out staged its sensor";
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(window.program.calls().size(), 1u);
  wait_until_no_window(dir_);
}

}  // namespace
