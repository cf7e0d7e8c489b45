// The page's notification commands through the plugin, against the stand-in server on a
// private bus, with clicks coming back on the page's listener channel.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <optional>

#include "../support/bus_rig.hpp"
#include "notifications/plugin.hpp"
#include "shell/testing/fake_app.hpp"

namespace nt = halvenor::notifications;
namespace shell = halvenor::shell;
using halvenor::test::Helper;
using halvenor::test::PrivateBus;
using halvenor::test::pump_until;
using nlohmann::json;

namespace {

// Drives the plugin as the shell would, with a fake app that records what is sent to page
// channels. The plugin's setup has to run before the first command.
struct PluginRig {
  PrivateBus bus;
  Helper server{{STAND_IN_NOTIFICATION_SERVER}};
  std::shared_ptr<shell::testing::FakeApp> fake;
  // Optional because the app exists only once the constructor body has created the fake.
  std::optional<shell::App> app;
  shell::Plugin plugin = nt::plugin();
  GMainContext* context = g_main_context_default();

  PluginRig() {
    EXPECT_EQ(server.line(), "ready");
    auto [f, a] = shell::testing::FakeApp::create();
    fake = f;
    app.emplace(a);
    EXPECT_TRUE(plugin.setup(*app));
  }

  // Adds the plugin prefix, so "notify" is sent as "plugin:notification|notify". The true result
  // means the plugin took the command; the reply may come later, so the context is pumped until it
  // is ready and then read without waiting. With no reply, a failure is recorded and an empty
  // Reply is returned.
  shell::Reply call(const std::string& command, json args) {
    auto c = shell::testing::make_call("plugin:notification|" + command, std::move(args));
    EXPECT_TRUE(plugin.on_command(*app, std::move(c.invoke)));
    pump_until(context, [&] { return c.reply.ready(); });
    auto r = c.reply.recv_for(std::chrono::milliseconds(0));
    EXPECT_TRUE(r) << command << " gave no answer";
    return r.value_or(shell::Reply{});
  }

  // Picks one channel's messages out of all that the fake app recorded, in their recorded order.
  std::vector<shell::testing::ChannelMessage> messages_on(std::uint64_t id) {
    std::vector<shell::testing::ChannelMessage> out;
    for (auto& m : fake->channel_messages()) {
      if (m.id == id) out.push_back(m);
    }
    return out;
  }
};

TEST(NotificationPlugin, ServesTheFiveCommands) {
  PluginRig rig;
  EXPECT_EQ(rig.call("is_permission_granted", json::object()).value, json(true));
  EXPECT_EQ(rig.call("request_permission", json::object()).value, json("granted"));

  // The number after the colon is the channel id. The same number later removes the listener and
  // selects its messages.
  ASSERT_TRUE(rig.call("register_listener", {{"event", "actionPerformed"}, {"handler", "__CHANNEL__:41"}}).ok);
  ASSERT_TRUE(rig.call("register_listener", {{"event", "actionPerformed"}, {"handler", "__CHANNEL__:42"}}).ok);
  const json extra{{"scope", "https://console.halvenor.test|s-1"}, {"alert_id", "a-7"}};
  auto shown = rig.call("notify", {{"options", {{"title", "Disk policy"}, {"body", "Open Halvenor"}, {"extra", extra}}}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value, json(nullptr));
  auto notice = rig.server.line_starting("notify ", std::chrono::seconds(10), rig.context);
  ASSERT_TRUE(notice);
  const json record = json::parse(notice->substr(7));
  EXPECT_EQ(record["summary"], "Disk policy");

  // A removed listener hears nothing more and its channel is ended.
  ASSERT_TRUE(rig.call("remove_listener", {{"event", "actionPerformed"}, {"channelId", 42}}).ok);
  // Read straight after the reply, so the end marker must be out by the time the removal is
  // answered.
  auto ended = rig.messages_on(42);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0].message) << "the end marker";

  rig.server.send("click " + std::to_string(record["id"].get<std::uint32_t>()));
  ASSERT_TRUE(pump_until(rig.context, [&] { return !rig.messages_on(41).empty(); }));
  auto heard = rig.messages_on(41);
  // One click gives one message, although two channels had registered for the event.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].window_label, "main");
  // Messages are numbered per channel from 0.
  EXPECT_EQ(heard[0].index, 0u);
  ASSERT_TRUE(heard[0].message);
  EXPECT_EQ((*heard[0].message)["actionId"], "default");
  EXPECT_EQ((*heard[0].message)["notification"]["extra"], extra);
  // Still just the end marker: the click added nothing to the removed channel.
  EXPECT_EQ(rig.messages_on(42).size(), 1u);
}

TEST(NotificationPlugin, RefusesBadArguments) {
  PluginRig rig;
  // The exact texts matter, since they name the argument and the command at fault. A missing key
  // and a value of the wrong type read differently, and -1 is refused because channel ids are
  // unsigned.
  const struct {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"notify", json::object(),
       "invalid args `options` for command `notify`: command notify missing required key options"},
      {"notify", {{"options", {{"title", 3}}}},
       "invalid args `options` for command `notify`: expected an object whose title and body are strings"},
      {"register_listener", {{"handler", "__CHANNEL__:1"}},
       "invalid args `event` for command `register_listener`: command register_listener missing required key event"},
      {"register_listener", {{"event", "actionPerformed"}, {"handler", "channel"}},
       "invalid args `handler` for command `register_listener`: invalid type: string \"channel\", expected a "
       "channel reference \"__CHANNEL__:<id>\""},
      {"remove_listener", {{"event", "actionPerformed"}, {"channelId", -1}},
       "invalid args `channelId` for command `remove_listener`: invalid type: integer `-1`, expected u64"},
  };
  // One rig serves all the rows, so a refusal must also leave the plugin able to answer the next
  // command.
  for (const auto& c : cases) {
    auto r = rig.call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error, c.error) << c.command;
  }
  // A command the plugin does not know is declined with false. It bypasses the rig's call(), which
  // expects the command to be taken and waits for a reply.
  auto other = shell::testing::make_call("plugin:notification|get_active", json::object());
  EXPECT_FALSE(rig.plugin.on_command(*rig.app, std::move(other.invoke)));
}

}  // namespace
