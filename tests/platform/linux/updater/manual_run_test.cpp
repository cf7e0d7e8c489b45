// The page-started check and install inside the window process: staged updates handed to the
// update service, the refusals before the check, a failed service start, and cancellation.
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
  const Calls service_start = {{"--user", "start", "--no-block", "halvenor-update.service"}};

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
