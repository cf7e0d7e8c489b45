/*
 * Runs th::run_host_job against a fake port for a table of states of tray host, main window, icon
 * setting and window visibility, and compares the ordered log of what the job did. FakePort
 * answers each query from a plain field, and both of its actions append to the same log, so the
 * order of the actions is checked as well as their number.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/tray_host/host_job.hpp"

namespace th = halvenor::platform::menu_bar::tray_host;
using halvenor::util::fail;

namespace {

struct FakePort : th::HostJobPort {
  bool avail = false, exists = true, enabled = true;
  halvenor::util::Result<bool> visible = false;
  std::vector<std::string> log;
  bool available() override { return avail; }
  bool main_window_exists() override { return exists; }
  bool icon_enabled() override { return enabled; }
  halvenor::util::Result<bool> main_window_visible() override { return visible; }
  void open_main_window() override { log.push_back("open"); }
  void eval_in_main_window(const std::string& s) override { log.push_back(s); }
};

// Compared as a whole string with what the job evaluates, so even a changed space or quote in the
// script fails the cases that expect it.
const std::string kFalse =
    "window.dispatchEvent(new CustomEvent('halvenor-tray-availability', {detail:false}))";
const std::string kTrue =
    "window.dispatchEvent(new CustomEvent('halvenor-tray-availability', {detail:true}))";

TEST(HostJob, Cases) {
  struct Case {
    const char* name;
    bool avail, exists, enabled;
    halvenor::util::Result<bool> visible;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"host left, window hidden, icon on: reopen then tell", false, true, true, false, {"open", kFalse}},
      {"host left, window shown", false, true, true, true, {kFalse}},
      {"host left, icon off", false, true, false, false, {kFalse}},
      {"visibility unknown: no reopen", false, true, true, fail("x"), {kFalse}},
      {"host present", true, true, true, false, {kTrue}},
      {"no window: nothing", false, false, true, false, {}},
  };
  for (const auto& c : cases) {
    FakePort p;
    p.avail = c.avail;
    p.exists = c.exists;
    p.enabled = c.enabled;
    p.visible = c.visible;
    th::run_host_job(p);
    EXPECT_EQ(p.log, c.expected) << c.name;
  }
}

}  // namespace
