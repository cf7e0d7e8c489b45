// The local runtime set-up in the real console against the stand-in's pretend runtime: the
// buttons are pressed through the accessibility bus, the requests are read from the
// stand-in's record and the result screen from the window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "e2e/accessible_window.hpp"
#include "e2e/page_run.hpp"
#include "support/bus_rig.hpp"
#include "support/needs.hpp"

using halvenor::testing::AccessibleWindow;
using halvenor::testing::PageRun;
using halvenor::testing::Screenshot;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// On the result screen "Open dashboard" is a primary button.
using halvenor::testing::kPrimary;
const auto can_run = halvenor::testing::can_run_console;

bool set_up_request(const json& request) {
  if (!request.is_object()) return false;
  const std::string action = request.value("action", "");
  return action.starts_with("local-runtime.") || action == "desktop.update.setup";
}

TEST(LocalRuntimeInTheConsole, FreshDeviceSetsUpDockerAndTheRuntimeAndConnects) {
  HALVENOR_NEEDS(can_run(), "needs the test display and the desktop user");
  HALVENOR_NEEDS(halvenor::testing::missing_window_tools().empty(), halvenor::testing::missing_window_tools());
  // The test environment's session bus activates nothing; this test asks a bus of its own
  // for the accessibility bus alone, and switches the toolkit's bridge back on for it.
  halvenor::test::PrivateBus bus;
  std::ofstream(bus.service_directory() + "/org.a11y.Bus.service")
      << "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n";
  PageRun run("local-runtime", json::object(), {{"NO_AT_BRIDGE", std::nullopt}});
  ASSERT_TRUE(run.console().started());
  AccessibleWindow window(run.console().pid());

  ASSERT_TRUE(run.watch(90s, [&] { return window.press("Connect organization"); }))
      << "the welcome never offered its organization choice; the console said: " << run.console().err_so_far();
  ASSERT_TRUE(run.watch(30s, [&] { return window.press("Set up local runtime →"); }))
      << "the connection card never offered the local runtime";
  ASSERT_TRUE(run.watch(60s, [&] { return window.shows("heading", "Your local runtime is connected"); }))
      << "the set-up did not reach its result; the console said: " << run.console().err_so_far();

  // The heading shows after the last reply, so the record already holds every request.
  run.record().poll();
  std::vector<json> flow;
  for (const auto& seen : run.record().all()) {
    if (set_up_request(seen.request)) flow.push_back(seen.request);
  }
  const std::vector<json> expected = {
      {{"action", "local-runtime.check"}},
      {{"action", "local-runtime.docker-setup"}},
      {{"action", "local-runtime.prepare"}},
      {{"action", "local-runtime.start"}},
      {{"action", "local-runtime.connect"}, {"params", {{"password", ""}}}},
      {{"action", "desktop.update.setup"}},
      {{"action", "local-runtime.check"}},
  };
  EXPECT_EQ(json(flow), json(expected));

  EXPECT_TRUE(window.shows("push button", "Open dashboard"));
  EXPECT_TRUE(window.shows("push button", "Show dashboard sign-in"));
  const Screenshot shot = run.picture("connected", 30s, [](const Screenshot& s) {
    return s.distinct_colours() >= 64 && s.count_near(kPrimary) >= 1500;
  });
  EXPECT_GE(shot.count_near(kPrimary), 1500u) << "no primary button on the result screen";

  // Done: the view closes and the page shows the device, now connected, as usual.
  ASSERT_TRUE(window.press("Done"));
  EXPECT_TRUE(run.watch(30s, [&] { return !window.shows("heading", "Your local runtime is connected"); }));
  EXPECT_TRUE(run.console().running()) << run.console().err_so_far();

  bool connect_logged = false;
  for (const auto& line : run.log_lines()) {
    ASSERT_TRUE(line.is_object()) << "every activity-log line is one JSON object";
    if (line.value("action", "") == "local-runtime.connect") connect_logged = line.value("ok", false);
  }
  EXPECT_TRUE(connect_logged) << "the connect step is not in the activity log";
}

}  // namespace
