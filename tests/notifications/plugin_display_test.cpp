// The notification commands from a real page: the fixture page in a real window under Xvfb
// registers a click listener and shows a notice through the page-side library; the notice
// reaches the stand-in server, and its click comes back to the page's listener, which
// reports it to the native side.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "../support/bus_rig.hpp"
#include "context/context.hpp"
#include "notifications/plugin.hpp"
#include "shell/builder.hpp"

extern const halvenor::shell::EmbeddedAssets halvenor_fixture_assets_table;
namespace nt = halvenor::notifications;
namespace shell = halvenor::shell;
using halvenor::test::Helper;
using halvenor::test::PrivateBus;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Run in the page once it has loaded; every outcome comes back as a sensor_request.
constexpr const char* kPageScript = R"js(
(async () => {
  const H = window.__HALVENOR__;
  const tell = (request) => H.invoke('sensor_request', { request });
  try {
    const granted = await H.invoke('plugin:notification|is_permission_granted', {});
    const permission = await H.invoke('plugin:notification|request_permission', {});
    await H.addPluginListener('notification', 'actionPerformed', (m) => tell({ action: 'test.clicked', message: m }));
    await H.invoke('plugin:notification|notify', {
      options: { title: 'Disk policy', body: 'Your security team sent instructions.',
                 extra: { scope: 'https://console.halvenor.test|s-1', alert_id: 'a-7' } } });
    await tell({ action: 'test.ready', granted, permission });
  } catch (error) {
    await tell({ action: 'test.failed', error: String(error) });
  }
})();
)js";

struct Seen {
  std::mutex mutex;
  json ready;
  json clicked;
  std::string failure;
};

TEST(NotificationPluginDisplay, ClickReachesThePageListener) {
  PrivateBus bus;
  Helper server({STAND_IN_NOTIFICATION_SERVER});
  ASSERT_EQ(server.line(), "ready");

  Seen seen;
  auto context = halvenor::context::inner(shell::AssetTable(&halvenor_fixture_assets_table));
  shell::Builder builder;
  builder.plugin(nt::plugin());
  builder.invoke_handler([&](const shell::App& app, shell::Invoke call) {
    std::string action;
    if (call.command == "sensor_request" && call.args.contains("request")) {
      action = call.args["request"].value("action", "");
    }
    if (action == "fixture.report") {
      // The fixture page has finished its own run: the page-side library is ready.
      app.post([app] {
        if (auto w = app.window("main")) (void)w->eval(kPageScript);
      });
    } else if (action == "test.ready") {
      std::lock_guard lock(seen.mutex);
      seen.ready = call.args["request"];
    } else if (action == "test.failed") {
      std::lock_guard lock(seen.mutex);
      seen.failure = call.args["request"].value("error", "");
      app.exit(2);
    } else if (action == "test.clicked") {
      {
        std::lock_guard lock(seen.mutex);
        seen.clicked = call.args["request"]["message"];
      }
      app.exit(0);
    }
    call.responder.resolve(nullptr);
    return true;
  });
  builder.setup([&](const shell::App& app) {
    app.runtime().spawn_blocking([app, &server, &seen] {
      auto notice = server.line_starting("notify ", 30s);
      if (!notice) return app.exit(4);
      const json record = json::parse(notice->substr(7));
      // Click only once the page has reported, so its report is not cut short by the exit.
      for (int i = 0; i < 600; ++i) {
        {
          std::lock_guard lock(seen.mutex);
          if (!seen.ready.is_null()) break;
        }
        std::this_thread::sleep_for(50ms);
      }
      server.send("click " + std::to_string(record["id"].get<std::uint32_t>()));
    });
    app.runtime().spawn_blocking([app] {
      std::this_thread::sleep_for(60s);
      app.exit(3);
    });
    return halvenor::util::Status();
  });
  auto built = builder.build(std::move(context.config));
  ASSERT_TRUE(built.ok()) << built.error();
  const int code = (*built)->run([](const shell::App&, const shell::RunEvent&) {});

  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.failure, "");
  ASSERT_EQ(code, 0);
  EXPECT_EQ(seen.ready["granted"], true);
  EXPECT_EQ(seen.ready["permission"], "granted");
  EXPECT_EQ(seen.clicked["actionId"], "default");
  EXPECT_EQ(seen.clicked["notification"]["title"], "Disk policy");
  EXPECT_EQ(seen.clicked["notification"]["extra"],
            (json{{"scope", "https://console.halvenor.test|s-1"}, {"alert_id", "a-7"}}));
}

}  // namespace
