// One real window under Xvfb: the fixture page is served from the embedded table under the
// console's policy, and calls commands through the real WebKit bridge. The page reports
// what it saw in a last call, which this test checks from the native side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "context/context.hpp"
#include "shell/args.hpp"
#include "shell/builder.hpp"

extern const halvenor::shell::EmbeddedAssets halvenor_fixture_assets_table;
namespace shell = halvenor::shell;
using nlohmann::json;

namespace {

struct Observed {
  json report;
  std::vector<double> fit_heights;
  std::optional<shell::PhysicalSize> size_at_start;
  std::optional<shell::PhysicalSize> size_after_fit;
  std::vector<std::string> events;
  bool reported = false;
  bool fitted = false;
  bool setup_ran = false;
  bool window_existed_at_setup = false;
};

// The size the fixture's fit asks for.
constexpr shell::PhysicalSize kFitted{580, 300};

// On the main thread, once the page has reported and whenever the window is resized after:
// the window's size, and the end of the run once the fit has reached the screen.
void check_fitted(const shell::App& app, Observed& seen) {
  if (!seen.reported || seen.fitted) return;
  auto w = app.window("main");
  if (!w) return;
  auto s = w->inner_size();
  if (!s.ok()) return;
  seen.size_after_fit = *s;
  if (s->width == kFitted.width && s->height == kFitted.height) {
    seen.fitted = true;
    app.exit(0);
  }
}

bool handle(const shell::App& app, shell::Invoke call, Observed& seen) {
  if (call.command == "fit_window") {
    auto height = shell::f64_arg(call, "height");
    if (!height) {
      call.responder.reject(height.error());
      return true;
    }
    seen.fit_heights.push_back(*height);
    auto window = app.window(call.window_label);
    if (!seen.size_at_start) {
      if (auto s = window->inner_size(); s.ok()) seen.size_at_start = *s;
    }
    (void)window->set_inner_size({static_cast<double>(kFitted.width), static_cast<double>(kFitted.height)});
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command != "sensor_request") return false;
  const json& request = call.args.at("request");
  std::string action = request.at("action");
  if (action == "status") {
    // Answered from a worker thread, as the console's asynchronous commands are.
    app.runtime().spawn([call] { call.responder.resolve(json{{"connected", true}, {"sensor_id", "fixture"}}); });
  } else if (action == "progress") {
    auto channel = shell::channel_arg(app, call, "onProgress");
    if (!channel || !channel->has_value()) {
      call.responder.reject("no channel");
      return true;
    }
    auto shared = std::make_shared<shell::ProgressChannel>(std::move(**channel));
    app.runtime().spawn_blocking([shared, call]() mutable {
      for (int i = 0; i < 3; ++i) shared->send(json{{"step", i}});
      shared.reset();  // the end marker
      call.responder.resolve("done");
    });
  } else if (action == "fixture.report") {
    seen.report = request.at("report");
    call.responder.resolve(nullptr);
    // The fit was asked for before the report; the window may not have taken it yet.
    seen.reported = true;
    app.post([app, &seen] { check_fitted(app, seen); });
  } else {
    call.responder.reject("unexpected action");
  }
  return true;
}

}  // namespace

TEST(WindowDisplay, FixturePageCallsCommandsThroughTheRealBridge) {
  Observed seen;
  auto context = halvenor::context::inner(shell::AssetTable(&halvenor_fixture_assets_table));
  shell::Builder builder;
  builder.invoke_handler([&](const shell::App& app, shell::Invoke call) { return handle(app, std::move(call), seen); })
      .on_window_event([&](const shell::App& app, shell::Window&, shell::WindowEvent& event) {
        if (event.kind == shell::WindowEventKind::Resized) check_fitted(app, seen);
      })
      .setup([&](const shell::App& app) {
        seen.setup_ran = true;
        seen.window_existed_at_setup = app.window("main") != nullptr;
        // A watchdog: the test fails instead of hanging when the page never reports or the
        // window never takes its fitted size.
        app.runtime().spawn_blocking([app] {
          std::this_thread::sleep_for(std::chrono::seconds(60));
          app.exit(3);
        });
        return halvenor::util::Status();
      });
  auto built = builder.build(std::move(context.config));
  ASSERT_TRUE(built.ok()) << built.error();
  int code = (*built)->run([&](const shell::App&, const shell::RunEvent& e) {
    seen.events.push_back(e.kind == shell::RunEventKind::Ready ? "ready"
                          : e.kind == shell::RunEventKind::ExitRequested ? "exit-requested" : "exit");
  });
  ASSERT_EQ(code, 0) << "within the time limit, the page did not report or the window did not take its fitted size"
                     << (seen.size_after_fit ? " (it is " + std::to_string(seen.size_after_fit->width) + "x" +
                                                   std::to_string(seen.size_after_fit->height) + ")"
                                             : std::string());
  EXPECT_TRUE(seen.setup_ran);
  EXPECT_TRUE(seen.window_existed_at_setup);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"ready", "exit-requested", "exit"}));

  const json& r = seen.report;
  EXPECT_EQ(r["status"], (json{{"ok", true}, {"value", {{"connected", true}, {"sensor_id", "fixture"}}}}));
  EXPECT_EQ(r["refused"]["error"], "Command plugin:window|close is not allowed.");
  EXPECT_EQ(r["refused"]["isString"], true);
  EXPECT_EQ(r["badArgs"]["error"],
            "invalid args `height` for command `fit_window`: command fit_window missing required key height");
  EXPECT_EQ(r["progress"]["value"], "done");
  EXPECT_EQ(r["messages"], json::parse(R"([{"step":0},{"step":1},{"step":2}])"));
  EXPECT_EQ(r["inlineRan"], false) << "the policy header must block inline scripts without a hash";
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["uuid"], 36);
  // A count of visits: other runs in the same data directory may have counted before.
  ASSERT_TRUE(r["storage"].is_string());
  EXPECT_TRUE(std::regex_match(r["storage"].get<std::string>(), std::regex("[1-9][0-9]*"))) << r["storage"];
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["location"], "halvenor://localhost/index.html");

  ASSERT_EQ(seen.fit_heights.size(), 1u);
  ASSERT_TRUE(seen.size_at_start);
  EXPECT_EQ(seen.size_at_start->width, 580u);
  EXPECT_EQ(seen.size_at_start->height, 227u);
  ASSERT_TRUE(seen.size_after_fit);
  EXPECT_EQ(seen.size_after_fit->width, 580u);
  EXPECT_EQ(seen.size_after_fit->height, 300u);
}
