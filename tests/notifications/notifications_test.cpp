#include <gtest/gtest.h>

#include <gio/gio.h>

#include <optional>

#include "../support/bus_rig.hpp"
#include "notifications/facility.hpp"

namespace nt = halvenor::notifications;
using halvenor::test::Helper;
using halvenor::test::PrivateBus;
using halvenor::test::pump_until;
using nlohmann::json;

namespace {

// Member order matters: the bus is built before the server and the facility that use it, and is
// destroyed after them.
struct Rig {
  PrivateBus bus;
  std::optional<Helper> server;
  nt::Facility facility;
  GMainContext* context = g_main_context_default();

  explicit Rig(bool with_server = true) {
    if (with_server) {
      server.emplace(std::vector<std::string>{STAND_IN_NOTIFICATION_SERVER});
      // The server prints this once it owns its bus name. A notice sent earlier could find no one
      // to take it.
      EXPECT_EQ(server->line(), "ready");
    }
    facility.attach(std::make_unique<nt::DbusNotifier>(facility.events()));
  }

  // Two layers of outcome: an empty optional means no answer came while pumping, an error inside
  // it means the facility answered with a failure.
  std::optional<halvenor::util::Result<json>> notify(const json& options) {
    std::optional<halvenor::util::Result<json>> answer;
    facility.notify(options, [&](halvenor::util::Result<json> r) { answer = std::move(r); });
    pump_until(context, [&] { return answer.has_value(); });
    return answer;
  }

  json next_notice() {
    auto l = server->line_starting("notify ", std::chrono::seconds(10), context);
    EXPECT_TRUE(l);
    // "notify " is seven characters long, so the JSON starts at index 7. Without a line the result
    // is null and the failed expectation is already recorded.
    return l ? json::parse(l->substr(7)) : json();
  }
};

TEST(Notifications, PermissionIsGranted) {
  // Nothing is attached here, so both answers come without a notifier or a bus.
  nt::Facility f;
  EXPECT_EQ(f.is_permission_granted(), json(true));
  EXPECT_EQ(f.request_permission(), json("granted"));
}

TEST(Notifications, OptionsAreChecked) {
  for (const json& bad : {json(nullptr), json("x"), json::array(), json{{"title", 5}},
                          json{{"title", "t"}, {"body", json::object()}}}) {
    EXPECT_FALSE(nt::check_options(bad)) << bad.dump();
  }
  // The empty object passes: title and body may be missing, but must be strings when present.
  for (const json& good : {json::object(), json{{"title", "t"}},
                           json{{"title", "t"}, {"body", "b"}, {"extra", {{"scope", "s"}}}}}) {
    EXPECT_TRUE(nt::check_options(good)) << good.dump();
  }
}

TEST(Notifications, NoticeReachesTheServer) {
  Rig rig;
  auto answer = rig.notify({{"title", "2 new security alerts"},
                            {"body", "Your security team sent instructions."},
                            {"extra", {{"scope", "abc"}, {"alert_id", "1"}}}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(answer->value(), json(nullptr));
  const json notice = rig.next_notice();
  EXPECT_EQ(notice["app_name"], "Halvenor");
  EXPECT_EQ(notice["summary"], "2 new security alerts");
  EXPECT_EQ(notice["body"], "Your security team sent instructions.");
  // Actions travel as a flat list of key and label pairs: "default" is the key that a click
  // reports, "Open" its label.
  EXPECT_EQ(notice["actions"], json::array({"default", "Open"}));
  EXPECT_EQ(notice["replaces_id"], 0);
}

TEST(Notifications, ClickReachesClickListenersWithExtraData) {
  Rig rig;
  std::vector<json> heard, other, removed;
  bool gone_called = false;
  // A listener's return value says whether its channel still exists: true keeps it, false has it
  // dropped. The four cover a match, another event, a removed listener and one whose channel is
  // gone.
  rig.facility.register_listener("actionPerformed", 1, [&](const json& m) { heard.push_back(m); return true; });
  rig.facility.register_listener("somethingElse", 2, [&](const json& m) { other.push_back(m); return true; });
  rig.facility.register_listener("actionPerformed", 3, [&](const json& m) { removed.push_back(m); return true; });
  rig.facility.register_listener("actionPerformed", 4, [&](const json&) { gone_called = true; return false; });
  rig.facility.remove_listener("actionPerformed", 3);

  const json extra{{"scope", "0123"}, {"alert_id", "a-1"}};
  auto answer = rig.notify({{"title", "Disk policy"}, {"body", "b"}, {"extra", extra}});
  ASSERT_TRUE(answer && *answer);
  // The server chooses the id, so the click has to name the one it printed.
  const auto id = rig.next_notice()["id"].get<std::uint32_t>();

  rig.server->send("click " + std::to_string(id));
  ASSERT_TRUE(pump_until(rig.context, [&] { return !heard.empty(); }));
  EXPECT_EQ(heard[0]["actionId"], "default");
  EXPECT_EQ(heard[0]["notification"]["extra"], extra);
  EXPECT_EQ(heard[0]["notification"]["title"], "Disk policy");
  EXPECT_EQ(heard[0]["notification"]["id"], id);
  EXPECT_TRUE(other.empty());
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(gone_called);

  // The notice was closed with its click; a second click of the same id is not ours.
  gone_called = false;
  rig.server->send("click " + std::to_string(id));
  ASSERT_TRUE(rig.server->line_starting("clicked", std::chrono::seconds(5), rig.context));
  // The condition is never true, so this just runs the context for 100 ms and gives a wrongly
  // forwarded click time to arrive.
  pump_until(rig.context, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_FALSE(gone_called);  // dropped after its channel was gone
}

TEST(Notifications, NoServerIsAFailureNotAHang) {
  Rig rig(/*with_server=*/false);
  auto answer = rig.notify({{"title", "t"}});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Cannot show the desktop notification.");
}

TEST(Notifications, ClosedBusKeepsTheProcessRunning) {
  Rig rig;
  ASSERT_TRUE(rig.notify({{"title", "first"}}).value());
  // The server goes first, then its bus, so the second notice has neither. It must still get an
  // answer, and that answer must be a failure.
  rig.server.reset();
  rig.bus.shut_down();
  // GIO would end the process here if the connection still exited on close.
  pump_until(rig.context, [] { return false; }, std::chrono::milliseconds(300));
  auto answer = rig.notify({{"title", "second"}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

}  // namespace
