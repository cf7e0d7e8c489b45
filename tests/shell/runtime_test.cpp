// Main-thread job posting, the runtime's pools and one-shot channels.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "shell/testing/fake_app.hpp"

using halvenor::shell::testing::FakeApp;
namespace shell = halvenor::shell;

// The test's own thread counts as the main thread of the fake app, so its post runs before
// returning, while the other thread's job waits for run_pending.
TEST(MainThread, PostRunsInlineOnTheMainThreadAndQueuesFromOthers) {
  auto [fake, app] = FakeApp::create();
  bool ran = false;
  EXPECT_TRUE(app.post([&] { ran = true; }));
  EXPECT_TRUE(ran);  // inline, no pump needed

  std::atomic<bool> on_main{false};
  std::thread t([&on_main, app = app] { app.post([&on_main, app] { on_main = app.on_main_thread(); }); });
  t.join();
  // The posting thread has already ended, so a false here shows that its job was queued and not
  // run there.
  EXPECT_FALSE(on_main);
  // One job, not two: the first post ran inline and never entered the queue.
  EXPECT_EQ(fake->run_pending(), 1u);
  EXPECT_TRUE(on_main);
}

TEST(MainThread, AWaiterSeesAnAnswerOrALostJobNeverAHang) {
  auto [fake, app] = FakeApp::create();
  // The task blocks in recv() until the main thread runs the job. This thread is that main thread,
  // so it has to pump until the task has finished; joining straight away would wait forever.
  auto answered = app.runtime().spawn([app = app] { return app.run_on_main([] { return 7; }).recv(); });
  ASSERT_TRUE(fake->pump_until([&] { return answered.finished(); }));
  auto got = answered.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<int>(7));

  // Queued, then the loop ends before it runs: the waiter wakes with nothing.
  std::atomic<bool> queued{false};
  // The flag is set only after run_on_main has returned, so the loop ends with the job in the
  // queue. Nothing pumps in between.
  auto lost = app.runtime().spawn([app = app, &queued] {
    auto rx = app.run_on_main([] { return 1; });
    queued = true;
    return rx.recv();
  });
  while (!queued) std::this_thread::yield();
  fake->end_loop();
  // The task itself succeeds; it is its answer that is empty.
  EXPECT_EQ(*lost.join(), std::nullopt);
  // After the loop ended, posting is refused even on the main thread.
  bool ran = false;
  EXPECT_FALSE(app.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
  // A refused job leaves nothing to wait for, so recv() returns empty even on the main thread.
  EXPECT_FALSE(app.run_on_main([] { return 2; }).recv().has_value());
}

TEST(Runtime, AThrowingTaskBecomesAFailedTask) {
  shell::Runtime rt;
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failed = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto r = failed.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The task failed: boom");
  auto blocking = rt.spawn_blocking([] { return std::string("done"); });
  EXPECT_EQ(*blocking.join(), "done");
  auto v = rt.spawn([] {});
  EXPECT_TRUE(v.join().ok());
}

TEST(Runtime, BlockingWorkDoesNotStarveOtherTasks) {
  // Five blocking tasks exceed the first pool's 2 but fit within the second's 8.
  shell::Runtime rt({2, std::chrono::milliseconds(200)}, {8, std::chrono::milliseconds(200)});
  std::atomic<bool> release{false};
  std::vector<shell::JoinHandle<void>> blocked;
  for (int i = 0; i < 4; ++i) blocked.push_back(rt.spawn_blocking([&] { while (!release) std::this_thread::yield(); }));
  // The blocking pool grows: a fifth blocking task still runs while four wait.
  auto fifth = rt.spawn_blocking([] { return 5; });
  EXPECT_EQ(*fifth.join(), 5);
  // Must come before the joins, since the four tasks spin until they see it.
  release = true;
  for (auto& b : blocked) EXPECT_TRUE(b.join().ok());
}

TEST(Runtime, ShutdownDropsQueuedTasksAsLost) {
  // With a single worker, the spinning task holds it and the next one stays queued.
  shell::Runtime rt({1, std::chrono::milliseconds(200)}, {1, std::chrono::milliseconds(200)});
  std::atomic<bool> release{false}, started{false};
  auto busy = rt.spawn([&] { started = true; while (!release) std::this_thread::yield(); });
  while (!started) std::this_thread::yield();
  auto queued = rt.spawn([] { return 1; });
  // Returns while the busy task still spins, so shutdown does not wait for running work. That task
  // is released afterwards and still finishes normally, while a later spawn gives a handle that is
  // lost from the start.
  rt.shutdown();
  auto r = queued.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), shell::kTaskLost);
  release = true;
  EXPECT_TRUE(busy.join().ok());
  EXPECT_EQ(rt.spawn([] { return 1; }).join().error(), shell::kTaskLost);
}

TEST(Channel, MessagesKeepTheirOrderAcrossThreadsAndEndOnce) {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::optional<nlohmann::json>>> got;
  {
    shell::ProgressChannel ch(3, [&](std::uint64_t i, std::optional<nlohmann::json> msg) {
      std::lock_guard lock(m);
      got.emplace_back(i, std::move(msg));
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) ts.emplace_back([&ch, t] { for (int k = 0; k < 25; ++k) ch.send(t); });
    for (auto& t : ts) t.join();
    // Both the moved-from channel and the new one are destroyed at the end of this block, yet only
    // one end marker may arrive: 4 threads times 25 messages plus 1 makes 101.
    shell::ProgressChannel moved = std::move(ch);
  }
  ASSERT_EQ(got.size(), 101u);
  // The indices run from 0 to 100 in the order of delivery, though four threads sent at once.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, i);
  EXPECT_FALSE(got.back().second.has_value());
  EXPECT_EQ(shell::channel_delivery_script(3, 0, nlohmann::json{{"a", 1}}),
            "window.__HALVENOR__&&window.__HALVENOR__.__deliver(3,0,{\"a\":1})");
  EXPECT_EQ(shell::channel_delivery_script(3, 5, std::nullopt),
            "window.__HALVENOR__&&window.__HALVENOR__.__deliver(3,5,null,true)");
}

TEST(State, OneObjectPerType) {
  auto [fake, app] = FakeApp::create();
  struct Counter { int n = 0; };
  EXPECT_EQ(app.state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(app.manage(first));
  // The second object of the same type is refused and the first stays in place.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>()));
  EXPECT_EQ(app.state<Counter>(), first);
}

TEST(Paths, XdgDirectoriesNamedAfterTheIdentifier) {
  // Stands in for the process environment, so the paths do not depend on the machine running the
  // test.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  shell::AppPaths xdg("com.kestrivane.halvenor.sensor", env({{"XDG_CONFIG_HOME", "/x/config"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}));
  EXPECT_EQ(*xdg.config_dir(), "/x/config/com.kestrivane.halvenor.sensor");
  EXPECT_EQ(*xdg.data_dir(), "/x/data/com.kestrivane.halvenor.sensor");
  EXPECT_EQ(*xdg.log_dir(), "/x/data/com.kestrivane.halvenor.sensor/logs");
  // A relative XDG value is ignored, so the config directory falls back to .config under HOME,
  // just as the unset data variable falls back to .local/share.
  shell::AppPaths home("id", env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}));
  EXPECT_EQ(*home.config_dir(), "/h/.config/id");
  EXPECT_EQ(*home.data_dir(), "/h/.local/share/id");
  shell::AppPaths none("id", env({}));
  EXPECT_EQ(none.config_dir().error(), shell::kNoConfigDir);
  // Logs live under the data directory, so the error is the one for a missing data directory.
  EXPECT_EQ(none.log_dir().error(), shell::kNoDataDir);
}
