// The update service's run against a private update directory: the swap with a window that
// steps aside, the automatic check that stages and swaps, resuming after an interrupted run,
// and the failures that keep the current app.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/linux/updater/background_run.hpp"
#include "platform/linux/update_installation/window_session.hpp"
#include "platform/linux/updater/manual_run.hpp"
#include "platform/linux/updater/window_worker.hpp"
#include "runs_fixture.hpp"
#include "util/child_wait.hpp"

namespace {

using namespace halvenor::test;
using namespace halvenor::platform::updater::native;
namespace fs = std::filesystem;

class BackgroundRun : public UpdateRuns {
 protected:
  BackgroundOptions options() const {
    BackgroundOptions o;
    o.check = check_;
    o.system = system_;
    o.operation_wait = 300ms;
    o.handoff_wait = 2s;
    o.window_wait = 5s;
    o.sensor_time_limit = 10s;
    return o;
  }
  halvenor::util::Status run() { return background_run(dir_, options()); }

  // A failure before the swap: stored, the update still pending, the current app kept.
  void expect_kept_after(const halvenor::util::Status& outcome, std::string_view message) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), message);
    const State state = saved();
    EXPECT_EQ(state.state, "error");
    EXPECT_TRUE(state.pending);
    EXPECT_EQ(file_text(managed()), installed_image_);
  }

  // Installed and offered images too large for the room a run has once the window has gone
  // (`RoomRunsOut`), unlike the update state. Gives the padding that makes them so.
  std::string images_too_large_for_the_room(bool from_page) {
    const std::string padding = "# " + std::string(200'000, 'x') + "\n";
    installed_image_ = image(older_) + padding;
    installed_ = release_of(older_, installed_image_);
    put_file(managed(), installed_image_, 0700);
    EXPECT_TRUE(save_record(dir_, installed_));
    offered_image_ = image(offered_) + padding;
    offered_release_ = release_of(offered_, offered_image_);
    stage(from_page, offered_image_);
    return padding;
  }

  // The room runs out once the window has gone: a limit on the size of the files this process
  // writes, which then fail as on a full disk instead of ending the process. The limit goes
  // with the object.
  struct RoomRunsOut {
    rlimit unlimited{};
    RoomRunsOut() { EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0); }
    ~RoomRunsOut() { restore(); }
    RoomRunsOut(const RoomRunsOut&) = delete;
    RoomRunsOut& operator=(const RoomRunsOut&) = delete;
    void restore() const {
      EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
      ::signal(SIGXFSZ, SIG_DFL);
    }
    void once_the_window_goes(BackgroundOptions& o) const {
      o.window_held = [max = unlimited.rlim_max] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit full{100'000, max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
      };
    }
  };
};

TEST_F(BackgroundRun, APageStartedUpdateSwapsWhileTheWindowStepsAsideAndRelaunchesIt) {
  stage(true, offered_image_);
  // The open window: its lock holder, watched by the real window-side worker.
  LockHolder window(dir_ / "window.lock");
  WorkerOptions worker;
  worker.poll = 20ms;
  std::thread watcher([&] { watch_handoff(dir_, older_.version, [&] { window.release(); }, worker); });

  const auto outcome = run();
  watcher.join();
  ASSERT_TRUE(outcome) << outcome.error();

  const State state = saved();
  EXPECT_EQ(state.state, "updated");
  EXPECT_EQ(state.latest, offered_.version);
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.error);
  EXPECT_EQ(file_text(managed()), offered_image_);
  auto recorded = record_with_key(dir_, check_.key, check_.base_url);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(*recorded, offered_release_);
  EXPECT_EQ(handed_off(), offered_.version + "\n");
  EXPECT_EQ(images(), (std::set<std::string>{"Halvenor.AppImage"}));
  ASSERT_EQ(systemd_run_.calls().size(), 1u);
  EXPECT_EQ(systemd_run_.calls()[0].back(), managed().native());
  EXPECT_EQ(temp_files_in(dir_), 0);
}

// The open window, watched by the real window-side worker, with a sensor request in flight
// that holds "operation.lock" until `end_request`.
class WindowAtWork {
 public:
  explicit WindowAtWork(const fs::path& dir, const std::string& version) : dir_(dir) {
    WorkerOptions worker;
    worker.poll = 20ms;
    watcher_ = std::thread([this, version, worker] {
      watch_handoff(dir_, version, [this] {
        asked_during_request_ = in_request_.load();
        window_.reset();
        asked_ = true;
      }, worker);
    });
  }
  ~WindowAtWork() {
    if (!asked_) {
      // Never asked to go: ask it now so that the worker ends.
      State state = *load(dir_);
      state.state = "installing";
      (void)save(dir_, state);
      LockHolder handoff(dir_ / "handoff.lock");
      watcher_.join();
    } else {
      watcher_.join();
    }
  }
  void end_request() {
    in_request_ = false;
    request_.reset();
  }
  bool asked() const { return asked_; }
  bool asked_during_request() const { return asked_during_request_; }

 private:
  fs::path dir_;
  std::optional<LockHolder> window_{std::in_place, dir_ / "window.lock"};
  std::optional<LockHolder> request_{std::in_place, dir_ / "operation.lock"};
  std::atomic<bool> in_request_ = true;
  std::atomic<bool> asked_ = false;
  std::atomic<bool> asked_during_request_ = false;
  std::thread watcher_;
};

// Blocks until `file` was opened `count` times after the call (a lock attempt opens its file).
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  bool wait(int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int seen = 0; seen < count;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event))) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += event->len;
        ++seen;
      }
    }
    return true;
  }

 private:
  int fd_;
};

TEST_F(BackgroundRun, AWindowIsAskedToGoOnlyOnceItsSensorRequestHasEnded) {
  stage(true, offered_image_);  // staged from the page: "installing", the check skipped
  WindowAtWork window(dir_, older_.version);
  OpenWatch attempts(dir_ / "operation.lock");
  BackgroundOptions o = options();
  o.operation_wait = 60s;
  std::optional<halvenor::util::Status> outcome;
  std::thread run([&] { outcome = background_run(dir_, o); });

  // The run has tried "operation.lock" twice: it waits for the request, and the window was
  // left alone, "handoff.lock" free. The lock is looked at in /proc/locks, never taken: a
  // probe of it would meet the window worker's own probe every 20 ms, and either could then
  // take the other's for the run's. The worker's probe may show there for an instant, so the
  // look is made until it shows no holder; a run that held the lock would show all along.
  const bool waiting = attempts.wait(2, 30s);
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(window.asked());
  bool handoff_free = false;
  for (const auto by = std::chrono::steady_clock::now() + 30s; !handoff_free && std::chrono::steady_clock::now() < by;) {
    handoff_free = flock_use(dir_ / "handoff.lock").holders.empty();
    if (!handoff_free) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(handoff_free) << "the run held \"handoff.lock\" during the request";

  window.end_request();
  run.join();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "");
  EXPECT_TRUE(window.asked());
  EXPECT_FALSE(window.asked_during_request());
  EXPECT_EQ(file_text(managed()), offered_image_);
  EXPECT_EQ(saved().state, "updated");
  ASSERT_EQ(systemd_run_.calls().size(), 1u);  // the window that stepped aside comes back
}

TEST_F(BackgroundRun, ASensorRequestThatOutlastsTheWaitFailsTheRunAndLeavesTheWindowAlone) {
  stage(true, offered_image_);
  WindowAtWork window(dir_, older_.version);
  expect_kept_after(run(), storage::busy_message);
  EXPECT_FALSE(window.asked());
  EXPECT_TRUE(systemd_run_.calls().empty());  // nothing to relaunch: the window never left
}

TEST_F(BackgroundRun, AnAutomaticCheckStagesAndSwapsWithoutAWindow) {
  publish();
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  const State state = saved();
  EXPECT_EQ(state.state, "idle");
  EXPECT_EQ(state.latest, offered_.version);
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(file_text(managed()), offered_image_);
  EXPECT_EQ(handed_off(), offered_.version + "\n");
  EXPECT_TRUE(systemd_run_.calls().empty());  // no window was open

  // The next run finds nothing newer and changes nothing but the check's own fields.
  ASSERT_TRUE(run());
  EXPECT_EQ(saved().state, "idle");
  EXPECT_EQ(handed_off(), offered_.version + "\n");
}

TEST_F(BackgroundRun, ARunKilledAfterTheRenameIsFinishedWithoutAHandOff) {
  stage(false);
  put_file(managed(), offered_image_, 0700);  // swapped, record not yet saved
  put_file(dir_ / "previous.AppImage", installed_image_, 0700);
  LockHolder window(dir_ / "window.lock");  // a window that never steps aside is not needed
  LockHolder handoff(dir_ / "handoff.lock");  // nor is the hand-off lock
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  const State state = saved();
  EXPECT_EQ(state.state, "idle");
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(*record_with_key(dir_, check_.key, check_.base_url), offered_release_);
  EXPECT_EQ(handed_off(), offered_.version + "\n");
  EXPECT_EQ(images(), (std::set<std::string>{"Halvenor.AppImage"}));
}

TEST_F(BackgroundRun, FailuresAreStoredAndKeepTheCurrentApp) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    bool pending_kept;
  };
  const std::vector<Case> cases = {
      {"no installation record", [&] { fs::remove(dir_ / "installation.json"); },
       "Install this AppImage for automatic updates first.", false},
      {"managed image edited, nothing pending", [&] { put_file(managed(), installed_image_ + "#", 0700); },
       std::string(installed_changed_message), false},
      {"automatic update without its candidate", [&] { stage(false); },
       "Cannot read the signed AppImage. The current app was kept.", true},
      {"candidate edited", [&] { stage(false, offered_image_ + "#"); },
       "The update download or signature verification failed. The current app was kept.", true},
      {"pending release not later than the installed one",
       [&] {
         stage(false, offered_image_);
         State state = saved();
         std::swap(state.pending->release, state.pending->previous);
         ASSERT_TRUE(save(dir_, state));
       },
       std::string(no_later_order_message), true},
      {"operation lock held", [&] { stage(false, offered_image_); }, std::string(storage::busy_message), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    SetUp();
    c.arrange();
    std::optional<LockHolder> operation;
    if (std::string(c.name) == "operation lock held") operation.emplace(dir_ / "operation.lock");
    const std::string managed_before = file_text(managed());

    const auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.message);
    const State state = saved();
    EXPECT_EQ(state.state, "error");
    EXPECT_EQ(state.error, outcome.error());
    EXPECT_EQ(bool(state.pending), c.pending_kept);
    EXPECT_EQ(file_text(managed()), managed_before);
    EXPECT_EQ(handed_off(), "");
  }
}

TEST_F(BackgroundRun, APageStartedUpdateWithAnUnusableCandidateIsDropped) {
  for (const std::optional<std::string>& bytes : {std::optional<std::string>{}, std::optional(offered_image_ + "#")}) {
    fs::remove(candidate());
    stage(true, bytes);
    ASSERT_FALSE(run());
    const State state = saved();
    EXPECT_EQ(state.state, "error");
    EXPECT_FALSE(state.pending);
    EXPECT_FALSE(fs::exists(candidate()));
    EXPECT_EQ(file_text(managed()), installed_image_);
  }
}

TEST_F(BackgroundRun, AWindowThatStaysOpenFailsTheRunBeforeTheSwap) {
  stage(true, offered_image_);
  LockHolder window(dir_ / "window.lock");
  BackgroundOptions o = options();
  o.window_wait = 300ms;
  expect_kept_after(background_run(dir_, o), storage::busy_message);
  EXPECT_TRUE(storage::lock(dir_, storage::handoff_lock_file));  // released on the way out
  EXPECT_TRUE(storage::lock(dir_, storage::operation_lock_file));
}

// Once the window has stepped aside, a run that fails brings it back at once, whatever went
// wrong: here the image was replaced already, so it comes back as the installed build. The run
// that then finishes the update starts no second window. The window opened after the update
// was staged, so the run itself has to remember it.
TEST_F(BackgroundRun, AFailedSensorHandOffBringsTheWindowBackOnceAsTheInstalledBuild) {
  const std::string failing_once = image(offered_, 1);
  offered_image_ = failing_once;
  offered_release_ = release_of(offered_, failing_once);
  stage(true, failing_once);
  {
    WindowAtWork window(dir_, older_.version);
    window.end_request();
    const auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The verified AppImage did not complete its update operation.");
  }
  const State state = saved();
  EXPECT_EQ(state.state, "error");
  ASSERT_TRUE(state.pending);
  EXPECT_FALSE(state.pending->reopen_window) << "brought back already";
  EXPECT_EQ(file_text(managed()), failing_once);
  ASSERT_EQ(systemd_run_.calls().size(), 1u);
  EXPECT_EQ(systemd_run_.calls()[0].back(), managed().native());

  // The next run resumes after the swap: no window hand-off, the sensor hand-off again, and no
  // other window.
  const auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(saved().state, "updated");
  EXPECT_FALSE(saved().pending);
  EXPECT_EQ(handed_off(), offered_.version + "\n" + offered_.version + "\n");
  EXPECT_EQ(systemd_run_.calls().size(), 1u);
}

// The disk has room for one more copy of the installed image, not two: the run copies it before
// the window steps aside, and once more just before the swap, which fails. The window that
// stepped aside comes back once, as the kept build.
TEST_F(BackgroundRun, AFailedSwapBringsTheWindowBackOnceAsTheKeptBuild) {
  images_too_large_for_the_room(true);
  RoomRunsOut room;
  BackgroundOptions o = options();
  room.once_the_window_goes(o);
  {
    WindowAtWork window(dir_, older_.version);
    window.end_request();
    const auto outcome = background_run(dir_, o);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Cannot save update state.");
    EXPECT_TRUE(window.asked());
  }
  room.restore();
  const State state = saved();
  EXPECT_EQ(state.state, "error");
  ASSERT_TRUE(state.pending);
  EXPECT_FALSE(state.pending->reopen_window) << "brought back already";
  EXPECT_EQ(file_text(managed()), installed_image_);
  ASSERT_EQ(systemd_run_.calls().size(), 1u);
  EXPECT_EQ(systemd_run_.calls()[0].back(), managed().native());

  // With room again, the next run finishes the update and starts no other window for the one
  // already back, once that has ended (one still open would step aside and come back again).
  const auto gone_by = std::chrono::steady_clock::now() + 30s;  // far above its 0.3 s
  while (!storage::lock(dir_, storage::window_lock_file)) {
    ASSERT_LT(std::chrono::steady_clock::now(), gone_by) << "the window brought back never ended";
    std::this_thread::sleep_for(20ms);
  }
  const auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(saved().state, "updated");
  EXPECT_EQ(file_text(managed()), offered_image_);
  EXPECT_EQ(systemd_run_.calls().size(), 1u);
}

// A swap that fails after the window stepped aside for it, here for want of room each time,
// can only fail again the same way: later runs leave the open window alone and the failure stays
// what the page shows, until the release or the installed image changes or the user asks again
// from the page.
TEST_F(BackgroundRun, ASwapThatCanOnlyFailAgainTakesTheWindowAwayOnceUntilSomethingChanges) {
  const std::string padding = images_too_large_for_the_room(false);
  {
    // An automatic update whose check is not due again: every run goes straight to the swap.
    State state = saved();
    state.attempted_at = static_cast<std::uint64_t>(now_);
    ASSERT_TRUE(save(dir_, state));
  }
  const std::string no_room = "Cannot save update state.";

  RoomRunsOut room;
  BackgroundOptions o = options();
  room.once_the_window_goes(o);

  // One run, as the worker of the open window starts the service; whether the window was taken
  // away. Either way the installed app is kept and the failure is shown.
  const auto run_with_window = [&] {
    const auto gone_by = std::chrono::steady_clock::now() + 30s;  // the window brought back, far above its 0.3 s
    while (!storage::lock(dir_, storage::window_lock_file)) {
      if (std::chrono::steady_clock::now() >= gone_by) {
        ADD_FAILURE() << "the window brought back never ended";
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    WindowAtWork window(dir_, older_.version);
    window.end_request();
    const auto outcome = background_run(dir_, o);
    room.restore();
    if (window.asked()) {
      EXPECT_FALSE(outcome);
      EXPECT_EQ(outcome ? "" : outcome.error(), no_room);
    } else {
      EXPECT_TRUE(outcome) << "a run that tries nothing is no failure of its own: " << outcome.error();
    }
    const State state = saved();
    EXPECT_EQ(state.state, "error");
    EXPECT_EQ(state.error, no_room);
    EXPECT_TRUE(state.pending);
    EXPECT_EQ(file_text(managed()), installed_image_);
    return window.asked();
  };

  EXPECT_TRUE(run_with_window()) << "the first swap takes the window away";
  for (int later = 2; later <= 3; ++later) {
    EXPECT_FALSE(run_with_window()) << "run " << later << " took the window away again, though nothing changed";
  }
  EXPECT_EQ(systemd_run_.calls().size(), 1u) << "the window is brought back once";

  ReleaseFixture newer = offered_.with_version("2026.11.20+2222222", "2222222" + std::string(33, 'f'), 8 * 86400);
  const std::string newer_image = image(newer) + padding;
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"a newer release staged",
       [&] {
         put_file(dir_ / ("candidate-" + newer.commit + ".AppImage"), newer_image, 0700);
         State state = saved();
         state.pending->release = release_of(newer, newer_image);
         ASSERT_TRUE(save(dir_, state));
       }},
      {"the installed image put back",
       [&] {
         put_file(tree_ / "restored.AppImage", installed_image_, 0700);
         fs::rename(tree_ / "restored.AppImage", managed());
       }},
      {"the user asking from the page",
       [&] {
         halvenor::platform::updater::manual_update::ManualUpdate registry;
         ManualOptions manual;
         manual.directory = [dir = dir_] { return halvenor::util::Result<Path>(dir); };
         manual.build = older_.build();
         manual.check = check_;
         manual.system = system_;
         const auto asked = manual_run(registry, std::nullopt, manual);
         ASSERT_TRUE(asked) << asked.error();
         EXPECT_EQ((*asked)["state"], "installing");
         ASSERT_FALSE(systemctl_.calls().empty());
         EXPECT_EQ(systemctl_.calls().back(),
                   (std::vector<std::string>{"--user", "start", "--no-block", "halvenor-update.service"}));
       }},
  };
  std::size_t brought_back = 1;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    EXPECT_TRUE(run_with_window()) << "after the change the window is asked to go again";
    EXPECT_FALSE(run_with_window()) << "and then left alone again";
    EXPECT_EQ(systemd_run_.calls().size(), ++brought_back);
  }
}

// A page-started update whose swap failed with the window stepped aside is left alone while the
// window stays open (above), but the runs still look for a newer release when a check is due.
// Only a newer one replaces the update the user asked for: it is downloaded and goes in, the
// window stepping aside for it. The same release, or none newer, changes nothing but the record
// of the attempt and downloads nothing; with automatic updates off nothing is looked for.
TEST_F(BackgroundRun, AFailedSwapOfAPageStartedUpdateStillLetsTheRunsFindANewerRelease) {
  const std::string no_swap = "Cannot replace the AppImage. The current app was kept.";
  const std::string manifest_path = "/halvenor/rollout-v2.json";
  const auto failed_swap_recorded = [&] {
    stage(true, offered_image_);
    State state = saved();
    state.state = "error";
    state.error = no_swap;
    state.attempted_at = static_cast<std::uint64_t>(now_ - 3 * 3600);
    state.failed_swap = FailedSwap{offered_release_.sha256, image_identity(managed()), no_swap};
    ASSERT_TRUE(save(dir_, state));
  };
  const auto offer = [&](const ReleaseFixture& offered, const std::string& bytes) {
    server_.route(manifest_path, Reply{200, manifest_for(offered, bytes).dump()});
    server_.route("/halvenor/" + offered.version + "/linux/" + release::appimage_filename(offered.version),
                  Reply{200, bytes});
  };

  struct Case {
    const char* name;
    const ReleaseFixture& offered;
    const std::string& bytes;
    bool disabled;
  };
  const std::vector<Case> unchanged = {
      {"the release asked for is the newest", offered_, offered_image_, false},
      {"nothing newer than the installed release", older_, installed_image_, false},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(failed_swap_recorded());
    offer(c.offered, c.bytes);
    State expected = saved();
    expected.attempted_at = static_cast<std::uint64_t>(now_);
    const std::size_t asked_before = server_.paths().size();
    WindowAtWork window(dir_, older_.version);
    window.end_request();
    const auto outcome = run();
    EXPECT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(window.asked());
    EXPECT_EQ(saved(), expected) << "only the attempt is recorded";
    const std::vector<std::string> asked = server_.paths();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()),
              std::vector<std::string>{manifest_path})
        << "the run looks for a newer release, and downloads nothing";
  }

  ReleaseFixture newer = offered_.with_version("2026.11.20+2222222", "2222222" + std::string(33, 'f'), 8 * 86400);
  const std::string newer_image = image(newer);
  {
    SCOPED_TRACE("automatic updates off");
    ASSERT_NO_FATAL_FAILURE(failed_swap_recorded());
    put_file(dir_ / "disabled", "disabled\n");
    offer(newer, newer_image);
    const State before = saved();
    const std::size_t asked_before = server_.paths().size();
    WindowAtWork window(dir_, older_.version);
    window.end_request();
    EXPECT_TRUE(run());
    EXPECT_FALSE(window.asked());
    EXPECT_EQ(saved(), before);
    EXPECT_EQ(server_.paths().size(), asked_before) << "nothing is looked for";
    fs::remove(dir_ / "disabled");
  }

  SCOPED_TRACE("a newer release");
  ASSERT_NO_FATAL_FAILURE(failed_swap_recorded());
  offer(newer, newer_image);
  {
    WindowAtWork window(dir_, older_.version);
    window.end_request();
    const auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(window.asked()) << "the window steps aside for the newer release";
  }
  const State state = saved();
  EXPECT_EQ(state.state, "idle");
  EXPECT_EQ(state.latest, newer.version);
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.failed_swap);
  EXPECT_EQ(file_text(managed()), newer_image);
  EXPECT_EQ(handed_off(), newer.version + "\n");
  EXPECT_EQ(images(), (std::set<std::string>{"Halvenor.AppImage"}));
  ASSERT_EQ(systemd_run_.calls().size(), 1u) << "the window that stepped aside comes back";
  const auto gone_by = std::chrono::steady_clock::now() + 30s;  // the window brought back, far above its 0.3 s
  while (!storage::lock(dir_, storage::window_lock_file)) {
    ASSERT_LT(std::chrono::steady_clock::now(), gone_by) << "the window brought back never ended";
    std::this_thread::sleep_for(20ms);
  }
}

// Waits for each process whose id is a line of `file` to end.
bool ended(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::istringstream ids(file_text(file));
  for (pid_t pid = 0; ids >> pid;) {
    const halvenor::util::UniqueFd gone = halvenor::util::exit_descriptor(pid);
    if (!gone) continue;  // ended and reaped already
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{gone.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
  }
  return true;
}

// systemd-run can start the window and still report a failure. The run then stops there, and
// does not start a second window while the first may still be coming up; the next run finds
// it up and finishes without starting another.
TEST_F(BackgroundRun, ARelaunchThatReportsAFailureIsNotRepeated) {
  // The window it starts is slow: it comes up once the run has ended (its "updater.lock" is
  // free) and stays until the test closes the window's input.
  const fs::path input = tree_ / "window-input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  halvenor::util::UniqueFd keep_open(::open(input.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(keep_open);
  const auto quoted = [](const fs::path& path) { return "'" + path.native() + "'"; };
  RecordingProgram starts_then_fails(
      tree_ / "bin", "systemd-run-failing",
      "( flock -w 30 " + quoted(dir_ / "updater.lock") + " true && exec flock -w 30 " + quoted(dir_ / "window.lock") +
          " cat ) <" + quoted(input) + " >/dev/null 2>&1 &\necho $! >> " + quoted(tree_ / "windows") + "\nexit 1");
  BackgroundOptions o = options();
  o.system.systemd_run = starts_then_fails.path().native();
  stage(true, offered_image_);
  {
    WindowAtWork window(dir_, older_.version);
    window.end_request();
    const auto outcome = background_run(dir_, o);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), installation::manager_refused_message);
  }
  EXPECT_EQ(starts_then_fails.calls().size(), 1u);
  const State state = saved();
  EXPECT_EQ(state.state, "error");
  ASSERT_TRUE(state.pending);
  EXPECT_TRUE(state.pending->reopen_window);
  EXPECT_EQ(file_text(managed()), offered_image_);

  ASSERT_TRUE(installation::wait_for_window(dir_, o.system));
  const auto resumed = background_run(dir_, o);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(saved().state, "updated");
  EXPECT_EQ(starts_then_fails.calls().size(), 1u);

  keep_open.reset();  // every window started ends
  EXPECT_TRUE(ended(tree_ / "windows", 30s));
}

// When a window opens during a run, after the update was staged without one.
enum class WindowOpens { BeforeInstalling, AfterInstalling };
void PrintTo(WindowOpens opens, std::ostream* out) {
  *out << (opens == WindowOpens::BeforeInstalling ? "the window opens before installing" : "the window opens after installing");
}

class BackgroundRunKilled : public BackgroundRun, public ::testing::WithParamInterface<WindowOpens> {};

// A run killed once the window has stepped aside, before the image is replaced, leaves the
// window closed and no trace of it but the saved update state; the run that resumes the update
// must still bring it back, once. The window opened after the update was staged:
// - before the run saved "installing", and it stepped aside before the run's look at
//   "window.lock" once "handoff.lock" is held (a window goes as soon as it sees that lock held:
//   the test holds it, so the window goes first);
// - after that save, and it was still open when the run took "handoff.lock".
TEST_P(BackgroundRunKilled, TheWindowComesBackOnceAfterARunKilledWhileItWasClosed) {
  stage(true, offered_image_);
  ASSERT_FALSE(saved().pending->reopen_window);
  BackgroundOptions o = options();
  o.window_held = [] { ::raise(SIGKILL); };
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  // The run in a process of its own, started when the test says so. The lock holders are
  // started after the fork, so that this process keeps none of their pipes open.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    ::_exit(background_run(dir_, o) ? 0 : 1);
  }
  ::close(go[0]);
  halvenor::util::UniqueFd start(go[1]);
  struct Ended {
    pid_t pid;
    ~Ended() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } run_process{child};

  const bool before_installing = GetParam() == WindowOpens::BeforeInstalling;
  std::optional<LockHolder> window;
  std::optional<LockHolder> handoff(std::in_place, dir_ / "handoff.lock");
  OpenWatch handoff_tries(dir_ / "handoff.lock");
  if (before_installing) window.emplace(dir_ / "window.lock");
  ASSERT_EQ(::write(start.get(), "g", 1), 1);

  // The run has saved "installing" and waits for "handoff.lock". (The bounds here are far
  // above the milliseconds each step takes.)
  ASSERT_TRUE(handoff_tries.wait(1, 30s));
  EXPECT_EQ(saved().state, "installing");
  if (before_installing) {
    window.reset();
    handoff.reset();
  } else {
    window.emplace(dir_ / "window.lock");
    OpenWatch window_tries(dir_ / "window.lock");
    handoff.reset();
    // The run found the window open and waits for it to go.
    ASSERT_TRUE(window_tries.wait(2, 30s));
    window.reset();
  }
  const auto status = halvenor::util::wait_child_for(child, 30s);
  ASSERT_TRUE(status && *status) << "the run did not end";
  run_process.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGKILL) << "the run ended by itself: " << **status;

  const State state = saved();
  EXPECT_EQ(state.state, "installing");
  ASSERT_TRUE(state.pending);
  EXPECT_TRUE(state.pending->reopen_window);
  EXPECT_EQ(file_text(managed()), installed_image_);
  EXPECT_TRUE(systemd_run_.calls().empty());

  const auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(saved().state, "updated");
  EXPECT_EQ(file_text(managed()), offered_image_);
  EXPECT_EQ(systemd_run_.calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(TheWindowOpens, BackgroundRunKilled,
                         ::testing::Values(WindowOpens::BeforeInstalling, WindowOpens::AfterInstalling),
                         [](const ::testing::TestParamInfo<WindowOpens>& info) {
                           return info.param == WindowOpens::BeforeInstalling ? "BeforeInstalling" : "AfterInstalling";
                         });

// The window found open once "handoff.lock" is held cannot be noted in the saved state: the run
// stops there, as at any other failed save, and does not wait for the window.
TEST_F(BackgroundRun, AWindowThatCannotBeNotedStopsTheRun) {
  stage(true, offered_image_);
  std::optional<LockHolder> handoff(std::in_place, dir_ / "handoff.lock");
  OpenWatch handoff_tries(dir_ / "handoff.lock");
  std::optional<halvenor::util::Status> outcome;
  std::thread runner([&] { outcome = run(); });
  const bool installing = handoff_tries.wait(1, 30s);  // far above the milliseconds it takes
  LockHolder window(dir_ / "window.lock");
  ::chmod(dir_.c_str(), 0500);  // no new file can be written there
  handoff.reset();
  runner.join();
  ::chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(installing);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "Cannot save update state.");
  EXPECT_EQ(file_text(managed()), installed_image_);
  EXPECT_TRUE(storage::lock(dir_, storage::handoff_lock_file));  // released on the way out
  EXPECT_TRUE(storage::lock(dir_, storage::operation_lock_file));
}

TEST_F(BackgroundRun, OnlyAPageStartedUpdateRunsWhileAutomaticUpdatesAreOff) {
  put_file(dir_ / "disabled", "disabled\n");
  stage(false, offered_image_);
  const std::string before = file_text(dir_ / "desktop-update.json");
  ASSERT_TRUE(run());
  EXPECT_EQ(file_text(dir_ / "desktop-update.json"), before);

  stage(true, offered_image_);
  ASSERT_TRUE(run());
  EXPECT_EQ(saved().state, "updated");
}

TEST_F(BackgroundRun, ASecondRunIsRefusedWhileOneHoldsTheUpdaterLock) {
  stage(true, offered_image_);
  const std::string before = file_text(dir_ / "desktop-update.json");
  LockHolder updater(dir_ / "updater.lock");
  const auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), storage::busy_message);
  EXPECT_EQ(file_text(dir_ / "desktop-update.json"), before);
}

TEST_F(BackgroundRun, TheTemporaryFilesOfAKilledRunAreRemovedByTheNextRunThatHoldsTheLock) {
  publish();
  const std::vector<std::string> leftovers = {".tmpAb12Cd", ".tmp000000", ".tmpzzzzzz"};
  const std::vector<std::string> others = {".tmpAb12C", ".tmpAb12Cde", ".tmp-b12Cd", "tmpAb12Cd0", "notes.tmp"};
  for (const auto& name : leftovers) put_file(dir_ / name, std::string(70'000, 'x'));
  for (const auto& name : others) put_file(dir_ / name, "x");
  put_file(tree_ / "elsewhere", "x");
  fs::create_symlink(tree_ / "elsewhere", dir_ / ".tmpLinked");
  auto present = [&](const std::string& name) { return fs::exists(fs::symlink_status(dir_ / name)); };

  {
    // A run that cannot take the lock may be racing a live download: it touches nothing.
    LockHolder updater(dir_ / "updater.lock");
    ASSERT_FALSE(run());
    for (const auto& name : leftovers) EXPECT_TRUE(present(name)) << name;
  }
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(file_text(managed()), offered_image_);
  for (const auto& name : leftovers) EXPECT_FALSE(present(name)) << name;
  for (const auto& name : others) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(present(".tmpLinked"));
  EXPECT_TRUE(fs::exists(tree_ / "elsewhere"));
}

TEST_F(BackgroundRun, WhileAWindowRunsOnlyOldTemporaryFilesAreRemoved) {
  // A starting window writes its session through a ".tmp" file without "updater.lock".
  LockHolder window(dir_ / "window.lock");
  put_file(dir_ / ".tmpFresh1", "session being written");
  put_file(dir_ / ".tmpStale1", std::string(70'000, 'x'));
  fs::last_write_time(dir_ / ".tmpStale1", fs::file_time_type::clock::now() - std::chrono::hours(1));
  remove_temporaries(dir_, std::chrono::seconds(60));
  EXPECT_TRUE(fs::exists(dir_ / ".tmpFresh1"));
  EXPECT_FALSE(fs::exists(dir_ / ".tmpStale1"));
  window.release();
  remove_temporaries(dir_, std::chrono::seconds(60));
  EXPECT_FALSE(fs::exists(dir_ / ".tmpFresh1"));
}

TEST_F(BackgroundRun, CleanupRemovesOnlyLeftoverImages) {
  const std::string hex40 = std::string(39, 'a') + "F";
  for (const std::string& name : {"candidate-" + hex40 + ".AppImage", "candidate-" + std::string(39, 'a') + ".AppImage",
                                  "candidate-" + std::string(39, 'a') + "g.AppImage", std::string("keep.AppImage")}) {
    put_file(dir_ / name, "x");
  }
  put_file(tree_ / "elsewhere", "x");
  fs::create_symlink(tree_ / "elsewhere", dir_ / "previous.AppImage");
  cleanup(dir_);
  EXPECT_EQ(images(), (std::set<std::string>{"Halvenor.AppImage", "candidate-" + std::string(39, 'a') + ".AppImage",
                                             "candidate-" + std::string(39, 'a') + "g.AppImage", "keep.AppImage",
                                             "previous.AppImage"}));
  fs::remove(dir_ / "previous.AppImage");
  put_file(dir_ / "previous.AppImage", "x");
  cleanup(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "previous.AppImage"));
}

}  // namespace
