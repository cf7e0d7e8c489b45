// The page's four commands through the console's command handler: arguments, the window
// check, the desktop's own actions, preview generations, capabilities and the activity log.
#include "relay/console_rig.hpp"

#include "shell/window_config.hpp"

namespace halvenor::test {
namespace {

using Commands = ConsoleRig;

// A successful status is relayed but leaves no line in the activity log, so a test can send this
// without disturbing its log expectations.
const json kStatus = {{"action", "status"}};

shell::WindowConfig window_config(std::string label) {
  shell::WindowConfig config;
  config.label = std::move(label);
  return config;
}

TEST_F(Commands, OnlyTheMainWindowIsServed) {
  // Near misses in case, trailing space and suffix, plus the empty label, show that the window
  // label is compared exactly and not by prefix or after trimming.
  for (const std::string label : {"Main", "main ", "mainx", "", "settings"}) {
    SCOPED_TRACE("window \"" + label + "\"");
    EXPECT_EQ(request(kStatus, label).error, "Unknown application window.");
    EXPECT_EQ(call("menu_bar_health", {{"label", "ok"}, {"attention", false}}, label).error,
              "Unknown application window.");
    EXPECT_EQ(call("menu_bar_settings", json::object(), label).error, "Unknown application window.");
  }
  // The window check has to come before any effect: neither the sensor bridge nor the recorded
  // desktop hooks may have been reached by the refused calls.
  EXPECT_TRUE(bridge_lines().empty());
  EXPECT_TRUE(events().empty());

  // Arguments are resolved first: a malformed request from another window gets the
  // decoder's text.
  const auto malformed = request({{"action", "usage.summary"}}, "other");
  EXPECT_EQ(malformed.error,
            "invalid args `request` for command `sensor_request`: missing field `days`");

  EXPECT_EQ(value_of(kStatus), (json{{"echo", "status"}}));
  // Bridge lines add up over the whole test, so a list of exactly one also shows that the
  // malformed request sent nothing.
  EXPECT_EQ(bridge_lines(), std::vector<std::string>{R"({"action":"status"})"});
}

TEST_F(Commands, ArgumentsAreRefusedWithTheShellsTexts) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Each text names the argument at fault and the command, then says whether the key was missing
  // or had the wrong type. Values are not coerced: the number 1 is no boolean and the string "300"
  // is no height.
  const Case cases[] = {
      {"sensor_request", json::object(),
       "invalid args `request` for command `sensor_request`: command sensor_request missing required key request"},
      {"sensor_request", {{"request", kStatus}, {"onProgress", 5}},
       "invalid args `onProgress` for command `sensor_request`: invalid type: integer `5`, expected a channel "
       "reference \"__CHANNEL__:<id>\""},
      {"menu_bar_health", {{"attention", true}},
       "invalid args `label` for command `menu_bar_health`: command menu_bar_health missing required key label"},
      {"menu_bar_health", {{"label", "ok"}, {"attention", "yes"}},
       "invalid args `attention` for command `menu_bar_health`: invalid type: string \"yes\", expected a boolean"},
      {"menu_bar_settings", {{"enabled", 1}},
       "invalid args `enabled` for command `menu_bar_settings`: invalid type: integer `1`, expected a boolean"},
      {"fit_window", {{"height", "300"}},
       "invalid args `height` for command `fit_window`: invalid type: string \"300\", expected f64"},
  };
  // With the window present, the fit_window case cannot fail for want of a window, so its error
  // must come from the argument.
  ASSERT_TRUE(fake_->create_window(window_config("main")).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(bridge_lines().empty());
}

TEST_F(Commands, OtherCommandNamesAreLeftToTheShell) {
  for (const std::string name : {"sensor_requests", "Sensor_request", "plugin:notification|notify", ""}) {
    auto call = shell::testing::make_call(name, json::object());
    // A false return means the handler did not claim the call. The names cover one extra letter, a
    // different case, a plugin command and the empty string, so matching must be exact.
    EXPECT_FALSE(commands::handle(*app_, std::move(call.invoke), options_)) << name;
  }
}

TEST_F(Commands, DesktopActionsAreAnsweredByTheConsoleAndNotLogged) {
  EXPECT_EQ(value_of({{"action", "alerts.focus"}}), nullptr);
  EXPECT_EQ(value_of({{"action", "desktop.support"}}), nullptr);
  // The support action shows up in opened() and not in events(), which is why the list of events
  // below has no entry for it.
  EXPECT_EQ(opened(), std::vector<std::string>{"mailto:support@halvenor.test"});
  EXPECT_EQ(value_of({{"action", "desktop.update.check"}}), (json{{"state", "unavailable"}}));
  EXPECT_EQ(value_of({{"action", "desktop.update.install"}, {"version", "2026.12.1+abcdef0"}}),
            (json{{"state", "unavailable"}}));
  EXPECT_EQ(refusal_of({{"action", "desktop.update.cancel"}}), "There is no cancellable update running.");
  // The order follows the calls above. "manual -" is the check, which passes no version to the
  // updater, while the install hands its version on unchanged.
  EXPECT_EQ(events(), (std::vector<std::string>{"open_window", "manual -", "manual 2026.12.1+abcdef0", "cancel"}));

  // The update status, as the updater gives it, and null when it has none.
  set_update_status(json{{"state", "idle"}, {"latest", ""}});
  EXPECT_EQ(value_of({{"action", "desktop.update.status"}}), (json{{"state", "idle"}, {"latest", ""}}));
  // Having no status is a success whose value is null. It must stay distinct from a failed read,
  // which is refused with the reader's own text.
  set_update_status(std::nullopt);
  EXPECT_EQ(value_of({{"action", "desktop.update.status"}}), nullptr);
  fail_update_status("Cannot read the update state.");
  EXPECT_EQ(refusal_of({{"action", "desktop.update.status"}}), "Cannot read the update state.");

  // The cause given here does not reach the page: a failed focus is answered with a fixed
  // sentence, unlike the status failure above, whose text passes through.
  open_window_result_ = util::fail("The window is gone.");
  EXPECT_EQ(refusal_of({{"action", "alerts.focus"}}), "Could not show Halvenor.");

  EXPECT_EQ(value_of({{"action", "desktop.capabilities"}}),
            (json{{"native_uninstaller", false}, {"removal_supported", false}}));
  EXPECT_EQ(request({{"action", "desktop.capabilities"}, {"extra", 1}}).error,
            "invalid args `request` for command `sensor_request`: unknown field `extra`, there are no fields");

  EXPECT_TRUE(bridge_lines().empty());
  // The log file must not even exist. An empty file would mean that one of these actions had
  // opened the log.
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(Commands, BlockingWorkThatEndsWithoutAResultGetsItsSentence) {
  // These hooks throw instead of returning a failure. The handler has to turn the exception into a
  // reply, or the page would wait for an answer that never comes. Support and update status have
  // sentences of their own; the update check falls back to a general one.
  options_->contact_support = []() -> util::Status { throw std::runtime_error("lost"); };
  options_->manual_update = [](const shell::App&, std::optional<std::string>) -> util::Result<json> {
    throw std::runtime_error("lost");
  };
  options_->relay.read_update_status = [](const shell::App&) -> util::Result<std::optional<json>> {
    throw std::runtime_error("lost");
  };
  EXPECT_EQ(refusal_of({{"action", "desktop.support"}}), "Could not open your email app.");
  EXPECT_EQ(refusal_of({{"action", "desktop.update.status"}}), "Cannot read automatic-update status.");
  EXPECT_EQ(refusal_of({{"action", "desktop.update.check"}}), "The task ended before it gave a result.");

  // proxy.status is a relayed action, so its lost task is logged as well as refused. The count of
  // one below also shows that the three desktop failures before it wrote nothing.
  options_->relay.stable_binary = []() -> util::Result<std::string> { throw std::runtime_error("lost"); };
  EXPECT_EQ(refusal_of({{"action", "proxy.status"}}), "Sensor request task failed.");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["action"], "proxy.status");
  EXPECT_EQ(lines[0]["error"], "Sensor request task failed.");
}

TEST_F(Commands, PreviewGenerationsCancelOlderPreviews) {
  // Each invalidation raises the counter and returns the new value, 1 and then 2. A preview must
  // carry the current value, so generation 1 is refused below without reaching the bridge, and
  // generation 2 goes through.
  EXPECT_EQ(value_of({{"action", "enrollment.preview.invalidate"}}), (json{{"generation", 1u}}));
  EXPECT_EQ(value_of({{"action", "enrollment.preview.invalidate"}}), (json{{"generation", 2u}}));

  EXPECT_EQ(refusal_of({{"action", "enrollment.preview"}, {"link", "l"}, {"generation", 1u}}),
            "The enrollment preview was cancelled.");
  EXPECT_TRUE(bridge_lines().empty());
  EXPECT_FALSE(fs::exists(log_file()));

  EXPECT_EQ(value_of({{"action", "enrollment.preview"}, {"link", "l"}, {"generation", 2u}}),
            (json{{"echo", "enrollment.preview"}}));
  // The generation is used up by the console: the relayed params hold the link alone.
  EXPECT_EQ(bridge_lines(), std::vector<std::string>{R"({"action":"enrollment.preview","params":{"link":"l"}})"});

  // One more step from UINT64_MAX would wrap to 0 and make old generation numbers current again,
  // so the invalidation has to be refused. A separate app is built here so that its managed
  // counter can start at the maximum.
  auto at_maximum = std::make_shared<sensor::EnrollmentPreviews>(UINT64_MAX);
  auto [fake, app] = shell::testing::FakeApp::create();
  app.manage(gate_);
  app.manage(at_maximum);
  auto c = shell::testing::make_call("sensor_request", {{"request", {{"action", "enrollment.preview.invalidate"}}}});
  ASSERT_TRUE(commands::handle(app, std::move(c.invoke), options_));
  // The reply does not have to be ready when handle() returns, so the fake loop is pumped until it
  // arrives; reading it earlier could find nothing.
  ASSERT_TRUE(fake->pump_until([&] { return c.reply.ready(); }));
  EXPECT_EQ(c.reply.recv()->error, "Restart the app to preview another enrollment link.");
}

TEST_F(Commands, RelayedOutcomesAreLoggedExceptASuccessfulStatus) {
  EXPECT_EQ(value_of(kStatus), (json{{"echo", "status"}}));
  sensor_replies("status", R"({"ok":false,"error":"The sensor service is stopped."})");
  EXPECT_EQ(refusal_of(kStatus), "The sensor service is stopped.");
  // The page's "setup" is relayed under the name desktop.update.setup, and the log below records
  // that name and not the one the page sent.
  EXPECT_EQ(value_of({{"action", "setup"}}), (json{{"echo", "desktop.update.setup"}}));
  EXPECT_EQ(value_of({{"action", "proxy.status"}}), (json{{"echo", "proxy.status"}}));
  // Refused before the relay: not logged.
  EXPECT_EQ(refusal_of({{"action", "usage.summary"}, {"days", 3}}), "Choose 1, 7, 14, or 30 days.");

  const auto lines = log_lines();
  // Five requests give three lines: the first status succeeded and is left out, and the usage
  // request never got as far as the relay. The failed status is logged, so the exception depends
  // on the outcome and not on the action alone.
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::tuple<std::string, bool, json>> expected{
      {"status", false, "The sensor service is stopped."},
      {"desktop.update.setup", true, nullptr},
      {"proxy.status", true, nullptr}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["action"], std::get<0>(expected[i]));
    EXPECT_EQ(lines[i]["ok"], std::get<1>(expected[i]));
    EXPECT_EQ(lines[i]["error"], std::get<2>(expected[i]));
    EXPECT_TRUE(lines[i]["ms"].is_number_unsigned());
    EXPECT_TRUE(lines[i]["version"].is_string());
  }
}

TEST_F(Commands, StatusIconCommandsRunOnTheMainThread) {
  auto health = call("menu_bar_health", {{"label", "Protected"}, {"attention", true}});
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.value, nullptr);
  // A missing and a null "enabled" both reach the hook as "settings none", which reads the setting
  // without changing it. An explicit true arrives as "settings on".
  EXPECT_EQ(call("menu_bar_settings", json::object()).value, (json{{"enabled", false}}));
  EXPECT_EQ(call("menu_bar_settings", {{"enabled", nullptr}}).value, (json{{"enabled", false}}));
  EXPECT_EQ(call("menu_bar_settings", {{"enabled", true}}).value, (json{{"enabled", true}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"health Protected attention", "settings none", "settings none",
                                                "settings on"}));

  // A failure from the hook goes back to the page word for word, for both commands.
  menu_bar_result_ = util::fail("Invalid tray status.");
  EXPECT_EQ(call("menu_bar_health", {{"label", ""}, {"attention", false}}).error, "Invalid tray status.");
  EXPECT_EQ(call("menu_bar_settings", {{"enabled", false}}).error, "Invalid tray status.");

  // Once the event loop has ended the work cannot be posted.
  fake_->end_loop();
  EXPECT_EQ(call("menu_bar_health", {{"label", "x"}, {"attention", false}}).error,
            "The application event loop has ended.");
}

TEST_F(Commands, FitWindowSizesTheCallingWindow) {
  ASSERT_TRUE(fake_->create_window(window_config("main")).ok());
  // The second window really exists, so the refusal of "other" below is about its label and not
  // about a missing window.
  ASSERT_TRUE(fake_->create_window(window_config("other")).ok());

  auto reply = call("fit_window", {{"height", 299.2}});
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, nullptr);
  // The height is rounded up: 299.2 becomes 300, where truncation or rounding to the nearest would
  // give 299 and cut off the last part of the page.
  const auto size = fake_->fake_window("main")->geometry().inner_size;
  EXPECT_EQ(size.width, 580u);
  EXPECT_EQ(size.height, 300u);

  EXPECT_EQ(call("fit_window", {{"height", 300}}, "other").error, "Unknown application window.");

  // The geometry is read, changed and set back so that the window's other values stay as they are
  // while the named operation is made to fail.
  auto geometry = fake_->fake_window("main")->geometry();
  geometry.failing = {"set_inner_size"};
  fake_->fake_window("main")->set_geometry(geometry);
  EXPECT_EQ(call("fit_window", {{"height", 300}}).error, "Cannot resize the window.");
}

}  // namespace
}  // namespace halvenor::test
