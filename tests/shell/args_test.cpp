/*
 * Checks how a command's JSON arguments are read into typed values. make_call builds a call from a
 * command name and its arguments, and each reader returns either a value or an error text naming
 * the argument and the command. Error texts are compared literally, so a change of wording in the
 * readers fails here. Channel arguments also need an app, whose fake records what is sent.
 */
#include <gtest/gtest.h>

#include "shell/args.hpp"
#include "shell/testing/fake_app.hpp"

using halvenor::shell::testing::FakeApp;
using halvenor::shell::testing::make_call;
using nlohmann::json;
namespace shell = halvenor::shell;

TEST(Args, MissingAndMistypedArgumentsGiveTheWrappedTexts) {
  auto call = make_call("fit_window", json::object());
  auto h = shell::f64_arg(call.invoke, "height");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "invalid args `height` for command `fit_window`: command fit_window missing required key height");

  // Arguments that are not an object hold no keys, so the result is the missing-key text, not a
  // type error.
  auto not_object = make_call("fit_window", json::array({1}));
  EXPECT_EQ(shell::f64_arg(not_object.invoke, "height").error(),
            "invalid args `height` for command `fit_window`: command fit_window missing required key height");

  auto wrong = make_call("fit_window", json{{"height", "tall"}});
  EXPECT_EQ(shell::f64_arg(wrong.invoke, "height").error(),
            "invalid args `height` for command `fit_window`: invalid type: string \"tall\", expected f64");

  // For a required argument, null counts as present with the wrong type; the optional reader below
  // takes it as absent.
  auto null_label = make_call("menu_bar_health", json{{"label", nullptr}});
  EXPECT_EQ(shell::string_arg(null_label.invoke, "label").error(),
            "invalid args `label` for command `menu_bar_health`: invalid type: null, expected a string");

  auto flag = make_call("menu_bar_health", json{{"attention", 1}});
  EXPECT_EQ(shell::bool_arg(flag.invoke, "attention").error(),
            "invalid args `attention` for command `menu_bar_health`: invalid type: integer `1`, expected a boolean");
}

TEST(Args, AcceptedValuesAndOptionalArguments) {
  auto call = make_call("fit_window", json{{"height", 300}, {"enabled", nullptr}, {"flag", true}});
  EXPECT_DOUBLE_EQ(*shell::f64_arg(call.invoke, "height"), 300.0);
  // The star unwraps the result; the value inside is itself an optional, empty for both null and a
  // missing key.
  EXPECT_EQ(*shell::optional_bool_arg(call.invoke, "enabled"), std::nullopt);
  EXPECT_EQ(*shell::optional_bool_arg(call.invoke, "absent"), std::nullopt);
  EXPECT_EQ(*shell::optional_bool_arg(call.invoke, "flag"), std::optional<bool>(true));
  auto bad = make_call("menu_bar_settings", json{{"enabled", "yes"}});
  EXPECT_EQ(shell::optional_bool_arg(bad.invoke, "enabled").error(),
            "invalid args `enabled` for command `menu_bar_settings`: invalid type: string \"yes\", expected a boolean");
}

TEST(Args, ChannelArgumentsBindToTheCallingWindow) {
  auto [fake, app] = FakeApp::create();
  auto call = make_call("sensor_request", json{{"onProgress", "__CHANNEL__:42"}});
  {
    // The channel has to die at the end of this block: its destruction adds the second log entry,
    // index 1 with no message.
    auto ch = shell::channel_arg(app, call.invoke, "onProgress");
    ASSERT_TRUE(ch.ok());
    ASSERT_TRUE(ch->has_value());
    (*ch)->send(json{{"stage", "waiting"}});
  }
  auto log = fake->channel_messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].window_label, "main");
  EXPECT_EQ(log[0].id, 42u);
  EXPECT_EQ(log[0].index, 0u);
  EXPECT_EQ(*log[0].message, (json{{"stage", "waiting"}}));
  EXPECT_EQ(log[1].index, 1u);
  EXPECT_FALSE(log[1].message.has_value());

  // No digits, a non-digit, a number beyond 64 bits, and a value that is not a string.
  for (json bad : {json("__CHANNEL__:"), json("__CHANNEL__:x1"), json("__CHANNEL__:99999999999999999999"), json(7)}) {
    auto c = make_call("sensor_request", json{{"onProgress", bad}});
    auto r = shell::channel_arg(app, c.invoke, "onProgress");
    ASSERT_FALSE(r.ok()) << bad.dump();
    // rfind at position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(r.error().rfind("invalid args `onProgress` for command `sensor_request`: invalid type: ", 0), 0u);
  }
  // Null is a success that holds no channel.
  auto none = make_call("sensor_request", json{{"onProgress", nullptr}});
  EXPECT_FALSE(shell::channel_arg(app, none.invoke, "onProgress")->has_value());
}
