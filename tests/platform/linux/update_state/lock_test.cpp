// While another process holds "updater.lock" the stored state belongs to a live run: it is
// shown as it is and never repaired. A lock file that is unsafe stops the read.
#include <gtest/gtest.h>

#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "temp_tree.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using halvenor::test::file_text;
using halvenor::test::LockHolder;
using halvenor::test::put_file;
using halvenor::test::TempTree;
using nlohmann::json;

class StateUnderLock : public ::testing::Test {
 protected:
  void SetUp() override {
    State state;
    state.state = "checking";
    state.latest = "2026.11.12+6ec31af";
    state.attempted_at = 1794473194;
    ASSERT_TRUE(save(tree_.root(), state));
    before_ = file_text(tree_.root() / "desktop-update.json");
  }
  TempTree tree_;
  std::string before_;
};

TEST_F(StateUnderLock, BusyLockShowsTheStateUnrepaired) {
  put_file(tree_.root() / "updater.lock", "", 0600);
  {
    LockHolder holder(tree_.root() / "updater.lock");
    halvenor::util::Result<json> status = active_status(tree_.root(), 0);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, json::parse(R"({"error":null,"latest":"2026.11.12+6ec31af","state":"checking"})"));
    EXPECT_EQ(file_text(tree_.root() / "desktop-update.json"), before_);
  }
  // Once the run has ended the next read repairs it.
  halvenor::util::Result<json> status = active_status(tree_.root(), 0);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "error");
  EXPECT_EQ((*status)["error"], interrupted_message);
}

TEST_F(StateUnderLock, UnsafeLockFileStopsTheRead) {
  put_file(tree_.root() / "updater.lock", "", 0644);
  halvenor::util::Result<json> status = active_status(tree_.root(), 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "The desktop operation lock is unsafe.");
  EXPECT_EQ(file_text(tree_.root() / "desktop-update.json"), before_);
}

}  // namespace
