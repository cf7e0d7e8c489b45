#include <gtest/gtest.h>

#include <optional>

#include "../../../support/bus_rig.hpp"
#include "platform/linux/tray_host/watch.hpp"

namespace th = halvenor::platform::menu_bar::tray_host;
using halvenor::test::Helper;
using halvenor::test::PrivateBus;
using halvenor::test::pump_until;

namespace {

// Members are destroyed in reverse order: the watch goes first, while the counter its callback
// writes to, the watcher process and the bus still exist.
struct Rig {
  PrivateBus bus;
  std::optional<Helper> watcher;
  GMainContext* context = g_main_context_default();
  int changes = 0;
  std::optional<th::Watch> watch;

  void start_watcher(bool host) {
    std::vector<std::string> argv{STAND_IN_STATUS_WATCHER};
    if (host) argv.push_back("--host");
    watcher.emplace(argv);
    ASSERT_EQ(watcher->line(), "ready");
  }
  // Waits for the first report, which comes even when no watcher is on the bus, so available() is
  // not read before the watch has an answer.
  void start_watch() {
    watch.emplace([this] { ++changes; });
    ASSERT_TRUE(pump_until(context, [&] { return changes > 0; }));
  }
  // Returns once the watcher has acted on the command. The watch may not have heard of it yet,
  // which is why callers follow with becomes().
  void command(const std::string& c) {
    watcher->send(c);
    ASSERT_TRUE(watcher->line_starting("done " + c, std::chrono::seconds(10), context));
  }
  bool becomes(bool value) {
    return pump_until(context, [&] { return watch->available() == value; });
  }
};

TEST(TrayHostWatch, NoWatcherMeansNoHost) {
  Rig rig;
  rig.start_watch();
  EXPECT_FALSE(rig.watch->available());
}

TEST(TrayHostWatch, FollowsHostSignalsWithoutPropertyChanges) {
  Rig rig;
  rig.start_watcher(/*host=*/false);
  rig.start_watch();
  ASSERT_TRUE(rig.becomes(false));
  const int before = rig.changes;
  rig.command("host-on");
  EXPECT_TRUE(rig.becomes(true));
  EXPECT_GT(rig.changes, before);
  rig.command("host-off");
  EXPECT_TRUE(rig.becomes(false));
}

TEST(TrayHostWatch, FollowsPropertyChanges) {
  Rig rig;
  rig.start_watcher(false);
  rig.start_watch();
  rig.command("props-on");
  EXPECT_TRUE(rig.becomes(true));
  rig.command("props-off");
  EXPECT_TRUE(rig.becomes(false));
}

TEST(TrayHostWatch, WatcherArrivingAndLeaving) {
  Rig rig;
  rig.start_watch();
  ASSERT_FALSE(rig.watch->available());
  rig.start_watcher(/*host=*/true);
  EXPECT_TRUE(rig.becomes(true));
  const int before = rig.changes;
  rig.watcher.reset();  // the watcher process ends; its name goes with it
  EXPECT_TRUE(rig.becomes(false));
  EXPECT_GT(rig.changes, before);
}

// A watcher that only changes the value: what it announced earlier is all the cache knows,
// so only asking it shows the change, and the answer is kept and reported.
TEST(TrayHostWatch, AskingTheWatcherNoticesAHostThatLeftSilently) {
  Rig rig;
  rig.start_watcher(/*host=*/true);
  rig.start_watch();
  ASSERT_TRUE(rig.becomes(true));

  rig.command("quiet-off");
  int before = rig.changes;
  EXPECT_FALSE(rig.watch->confirm());
  EXPECT_FALSE(rig.watch->available()) << "the confirmed answer is kept";
  EXPECT_GT(rig.changes, before) << "a change found by asking is reported";

  before = rig.changes;
  EXPECT_FALSE(rig.watch->confirm());
  EXPECT_EQ(rig.changes, before) << "an unchanged answer is not reported again";

  // The periodic question, without waiting, finds the host back.
  rig.command("quiet-on");
  // Gives no answer here, so the result is awaited through the main context.
  rig.watch->recheck();
  EXPECT_TRUE(rig.becomes(true));
  EXPECT_GT(rig.changes, before);

  // A watcher that is gone altogether answers no.
  rig.watcher.reset();
  EXPECT_FALSE(rig.watch->confirm());
}

TEST(TrayHostWatch, ClosedBusIsFinalAndTheProcessGoesOn) {
  Rig rig;
  rig.start_watcher(true);
  rig.start_watch();
  ASSERT_TRUE(rig.becomes(true));
  const int before = rig.changes;
  rig.watcher.reset();
  rig.bus.shut_down();
  EXPECT_TRUE(pump_until(rig.context, [&] { return rig.changes > before; }));
  // The condition never holds, so this simply runs the context for 300 ms to let late effects of
  // the closed bus show themselves.
  pump_until(rig.context, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(rig.watch->available());
}

}  // namespace
