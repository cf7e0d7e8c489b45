// The page-started check and install inside the window process: staged updates handed to the
// update service, the refusals before the check, a failed service start, and cancellation.
#include <sstream>
#include <thread>

#include "platform/linux/updater/manual_run.hpp"
#include "runs_fixture.hpp"

namespace {

using namespace halvenor::test;
using namespace halvenor::platform::updater::native;
using halvenor::platform::updater::manual_update::ManualTask;
using halvenor::platform::updater::manual_update::ManualUpdate;
using nlohmann::json;
namespace fs = std::filesystem;

class ManualRun : public UpdateRuns {
 protected:
  ManualOptions options() const {
    ManualOptions o;
    o.directory = [dir = dir_] { return halvenor::util::Result<Path>(dir); };
    o.build = older_.build();
    o.check = check_;
    o.system = system_;
    return o;
  }
  halvenor::util::Result<json> run(std::optional<std::string> version, const ManualOptions& o) {
    return manual_run(registry_, std::move(version), o);
  }
  halvenor::util::Result<json> run(std::optional<std::string> version = std::nullopt) {
    return run(std::move(version), options());
  }
  bool registered() {
    auto guard = registry_.mutex.lock();
    return registry_.running.has_value();
  }
  using Calls = std::vector<std::vector<std::string>>;
  // The service is stopped first, so that one waiting to restart is started at once.
  const Calls service_start = {{"--user", "stop", "halvenor-update.service"},
                               {"--user", "start", "--no-block", "halvenor-update.service"}};
  // What the stand-in service manager was asked (with whether "updater.lock" was held) and did.
  std::vector<std::string> lines_of(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream text(file_text(tree_ / name));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  ManualUpdate registry_;
};

TEST_F(ManualRun, ACheckReportsTheNewerReleaseAndAnInstallHandsItToTheService) {
  publish();
  auto checked = run();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["state"], "available");
  EXPECT_EQ((*checked)["latest"], offered_.version);
  EXPECT_TRUE(systemctl_.calls().empty());

  auto installed = run(offered_.version);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["state"], "installing");
  EXPECT_EQ(systemctl_.calls(), service_start);
  const State state = saved();
  ASSERT_TRUE(state.pending);
  EXPECT_TRUE(state.pending->manual);
  EXPECT_EQ(file_text(candidate()), offered_image_);
  EXPECT_TRUE(fs::exists(dir_ / "window-session.json"));
  EXPECT_FALSE(registered());
  EXPECT_TRUE(storage::lock(dir_, storage::updater_lock_file));

  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), pending_first_message);
}

// After a failed run the update service waits minutes before it restarts, and the service
// manager holds a plain start back until then. The user's check or install from the page starts
// the run at once, whatever the service is doing when the page asks: even when the restart
// delay ends just then, and the run it begins meets the page's hold on "updater.lock", ends,
// and arms the delay again. The service is stopped while that hold shows that no run is at
// work, so no run is ever cut short, and the start comes once the lock is free.
TEST_F(ManualRun, TheUsersRequestStartsTheRunAtOnceWhileTheServiceWaitsToRestart) {
  const std::vector<std::string> verbs = {"stop held", "start free"};
  struct Case {
    const char* name;
    std::string unit;  // the service's sub-state when the page asks
    bool retry;        // asking again for an update whose swap failed, or installing anew
    std::vector<std::string> outcome;
  };
  const std::string began = "run began";
  const std::string kept_out = "a restarted run found updater.lock busy";
  const std::vector<Case> cases = {
      {"a new install, the last run failed", "auto-restart", false, {began}},
      {"the retry after a failed swap", "auto-restart", true, {began}},
      {"the retry as the restart delay ends", "due", true, {kept_out, began}},
      {"a new install as the restart delay ends", "due", false, {kept_out, began}},
      {"the retry, the service idle", "dead", true, {began}},
      {"the retry, the service failed for good", "failed", true, {began}},
      {"the retry, a run just begun and not yet at the lock", "start", true, {began}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"unit", "unit.verbs", "unit.outcome"}) fs::remove(tree_ / name);
    put_file(tree_ / "unit", c.unit + "\n");
    halvenor::util::Result<json> answer = halvenor::util::fail("not asked");
    if (c.retry) {
      stage(true, offered_image_);
      State state = saved();
      state.state = "error";
      state.error = "Cannot replace the AppImage. The current app was kept.";
      state.failed_swap = FailedSwap{offered_release_.sha256, image_identity(managed()), *state.error};
      ASSERT_TRUE(save(dir_, state));
      answer = run();
    } else {
      fs::remove(dir_ / "desktop-update.json");
      publish();
      answer = run(offered_.version);
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["state"], "installing");
    EXPECT_EQ(lines_of("unit.verbs"), verbs) << "each call to the service manager, with the page's hold";
    EXPECT_EQ(lines_of("unit.outcome"), c.outcome)
        << "\"start waits\": the run waits out the restart delay; \"killed a run\": a run at work was stopped";
  }
}

TEST_F(ManualRun, AServiceThatCannotStartLeavesTheUpdatePendingWithItsSentence) {
  publish();
  RecordingProgram refusing(tree_ / "bin", "refusing", "exit 1");
  ManualOptions o = options();
  o.system.systemctl = refusing.path().native();
  auto answer = run(offered_.version, o);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["state"], "error");
  const State state = saved();
  EXPECT_EQ(state.state, "error");
  ASSERT_TRUE(state.error);
  EXPECT_EQ((*answer)["error"], *state.error);
  EXPECT_TRUE(state.pending);
}

TEST_F(ManualRun, AFailedCheckIsStoredAsTheStatusAnswer) {
  ReleaseFixture other = offered_.with_version("2026.11.20+2222222", "2222222" + std::string(33, 'c'), 86400);
  publish();
  auto answer = run(other.version);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["state"], "error");
  EXPECT_EQ((*answer)["error"], "The available release changed. Check for updates again before installing.");
  EXPECT_EQ(saved().state, "error");
}

TEST_F(ManualRun, RefusalsBeforeTheCheckChangeNothing) {
  publish();
  struct Case {
    const char* name;
    std::function<void(ManualOptions&)> arrange;
    std::string message;
  };
  std::optional<LockHolder> updater;
  const std::vector<Case> cases = {
      {"another page run registered",
       [&](ManualOptions&) { registry_.running = std::make_shared<ManualTask>(); },
       std::string(storage::busy_message)},
      {"the update service runs", [&](ManualOptions&) { updater.emplace(dir_ / "updater.lock"); },
       std::string(storage::busy_message)},
      {"another build runs", [&](ManualOptions& o) { o.build = offered_.build(); },
       std::string(reopen_installed_message)},
      {"no installation record", [&](ManualOptions&) { fs::remove(dir_ / "installation.json"); },
       "Install this AppImage for automatic updates first."},
      {"managed image edited", [&](ManualOptions&) { put_file(managed(), installed_image_ + "#", 0700); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualOptions o = options();
    c.arrange(o);
    auto answer = run(offered_.version, o);
    ASSERT_FALSE(answer);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error(), c.message);
    }
    EXPECT_FALSE(fs::exists(dir_ / "desktop-update.json"));
    EXPECT_FALSE(fs::exists(candidate()));
    // Undo the arrangement for the next case.
    registry_.running.reset();
    updater.reset();
    put_file(managed(), installed_image_, 0700);
    ASSERT_TRUE(save_record(dir_, installed_));
  }
  EXPECT_TRUE(systemctl_.calls().empty());
}

TEST_F(ManualRun, ACancelledRunEndsIdleWithTheInstalledVersion) {
  auto manifest_gate = std::make_shared<Gate>();
  Reply held{200, manifest_for(offered_, offered_image_).dump()};
  held.split = 0;
  held.gate = manifest_gate;
  publish(held);

  halvenor::util::Result<json> answer = halvenor::util::fail("not run");
  std::thread page([&] { answer = run(offered_.version); });
  ASSERT_TRUE(manifest_gate->await_reached());
  std::shared_ptr<ManualTask> task;
  {
    auto guard = registry_.mutex.lock();
    ASSERT_TRUE(registry_.running);
    task = *registry_.running;
  }
  // Twice: the second request changes nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(task->request_cancel(), ManualTask::Installing);
    task->notify();
  }
  manifest_gate->open();
  page.join();

  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["state"], "idle");
  EXPECT_EQ((*answer)["latest"], older_.version);
  EXPECT_FALSE(saved().pending);
  EXPECT_FALSE(fs::exists(candidate()));
  EXPECT_FALSE(registered());
  EXPECT_TRUE(systemctl_.calls().empty());
}

}  // namespace
