// The window-side worker: when it starts the update service, and when it lets the window go
// for a swap.
#include "platform/linux/updater/window_worker.hpp"
#include "runs_fixture.hpp"

namespace {

using namespace halvenor::test;
using namespace halvenor::platform::updater::native;
namespace fs = std::filesystem;

// Runs the window-side update checks against a real state directory. Each case lays out the state
// file, the "disabled" marker and the hand-off lock, then calls service_due, prepare_window or
// handoff_requested and compares the answer. The cases of a table share one directory, so each
// pass first clears or overwrites what the pass before it left there.
class WindowWorker : public UpdateRuns {
 protected:
  // Writes the state as if the last check was `attempted_ago` seconds before now_. A negative
  // value puts it in the future (-60 gives now_ + 60), and nullopt leaves the time unset. The
  // return type must stay void because ASSERT_TRUE returns without a value.
  void write_state(std::optional<std::int64_t> attempted_ago, bool pending, bool manual) {
    State state;
    state.state = pending ? "installing" : "idle";
    if (attempted_ago) state.attempted_at = std::uint64_t(now_ - *attempted_ago);
    if (pending) state.pending = Pending{offered_release_, installed_, false, manual};
    ASSERT_TRUE(save(dir_, state));
  }
};

TEST_F(WindowWorker, TheServiceStartsWhenACheckIsDueOrAnUpdateWaits) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool disabled;
    bool due;
  };
  // The limit is inclusive: 10,799 seconds is too early and 10,800 is due. A pending update is due
  // even right after a check, but with the marker present only a page update still is.
  const std::vector<Case> cases = {
      {"checked 10,799 s ago", [&] { write_state(10'799, false, false); }, false, false},
      {"checked 10,800 s ago", [&] { write_state(10'800, false, false); }, false, true},
      {"checked just now", [&] { write_state(0, false, false); }, false, false},
      {"check time in the future", [&] { write_state(-60, false, false); }, false, true},
      {"never checked", [&] { write_state(std::nullopt, false, false); }, false, true},
      {"automatic update pending", [&] { write_state(0, true, false); }, false, true},
      {"no state file", [] {}, false, true},
      {"unreadable state", [&] { put_file(dir_ / "desktop-update.json", "{"); }, false, true},
      {"no state file, updates off", [] {}, true, false},
      {"automatic update pending, updates off", [&] { write_state(0, true, false); }, true, false},
      {"page update pending, updates off", [&] { write_state(0, true, true); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is absent is no error, so the first pass works too. Without this, "no
    // state file" would find the state of the case before it.
    fs::remove(dir_ / "desktop-update.json");
    fs::remove(dir_ / "disabled");
    c.arrange();
    if (c.disabled) put_file(dir_ / "disabled", "disabled\n");
    EXPECT_EQ(service_due(dir_, now_), c.due);
  }

  // The worker's start: the session saved, then the service started only when due.
  WorkerOptions options;
  options.system = system_;
  options.clock = [this] { return now_; };
  // The last table case left the marker behind, and with it a missing check time would not make
  // the service due.
  fs::remove(dir_ / "disabled");
  write_state(0, false, false);
  ASSERT_TRUE(prepare_window(dir_, options));
  EXPECT_TRUE(systemctl_.calls().empty());
  EXPECT_TRUE(fs::exists(dir_ / "window-session.json"));
  write_state(std::nullopt, false, false);
  ASSERT_TRUE(prepare_window(dir_, options));
  // The list covers both calls of prepare_window, so one entry also shows that the first call
  // started nothing.
  EXPECT_EQ(systemctl_.calls(),
            (std::vector<std::vector<std::string>>{{"--user", "start", "--no-block", "halvenor-update.service"}}));
}

TEST_F(WindowWorker, AHandOffIsRequestedOnlyByARunOfAnotherVersionHoldingTheHandOffLock) {
  struct Case {
    const char* name;
    std::string running;
    bool manual;
    bool disabled;
    bool held;
    bool requested;
  };
  const std::vector<Case> cases = {
      {"update of another version waits", older_.version, false, false, true, true},
      {"the pending version already runs", offered_.version, true, false, true, false},
      {"automatic update while updates are off", older_.version, false, true, true, false},
      {"page update while updates are off", older_.version, true, true, true, true},
      {"no run holds the lock", older_.version, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "disabled");
    if (c.disabled) put_file(dir_ / "disabled", "disabled\n");
    write_state(0, true, c.manual);
    std::optional<LockHolder> handoff;
    // The optional lets the lock be dropped before the end of the pass, ahead of the check below.
    if (c.held) handoff.emplace(dir_ / "handoff.lock");
    EXPECT_EQ(handoff_requested(dir_, saved(), c.running), c.requested);
    handoff.reset();
    EXPECT_TRUE(storage::lock(dir_, storage::handoff_lock_file)) << "the probe let the lock go";
  }
  // Without "installing" nothing is asked, whatever holds the lock.
  State idle = saved();
  idle.state = "idle";
  LockHolder handoff(dir_ / "handoff.lock");
  EXPECT_FALSE(handoff_requested(dir_, idle, older_.version));
}

}  // namespace
