// Start-up's own decisions: which window is "main", what the setup hook calls in each run
// mode, the context thread, and what the final exit event stops.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "main/assembly.hpp"
#include "main/context_thread.hpp"
#include "platform/manual_update/manual_update.hpp"
#include "relay/sensor_snapshot.hpp"
#include "sensor/enrollment_previews.hpp"
#include "sensor/sensor_lock.hpp"
#include "main/startup.hpp"
#include "shell/testing/fake_app.hpp"
#include "simulation/simulation.hpp"
#include "usage/usage.hpp"
#include "util/child_process.hpp"

namespace main_ = halvenor::main;
namespace shell = halvenor::shell;
namespace updater = halvenor::platform::updater;
using halvenor::shell::testing::FakeApp;
using halvenor::util::Status;

namespace {

// Leaves the rest of the config at its defaults. The title matters only where two windows share a
// label and a test must tell which one was picked.
shell::WindowConfig window(std::string label, std::string title = "") {
  shell::WindowConfig config;
  config.label = std::move(label);
  config.title = std::move(title);
  return config;
}

}  // namespace

TEST(MainWindowCopy, TheFirstWindowLabelledExactlyMain) {
  EXPECT_FALSE(main_::main_window_copy({}).has_value());
  // Each label misses "main" by one detail: case, a trailing space, a missing last letter, a
  // trailing newline. A comparison that folds case, trims or matches a prefix would return a copy
  // here.
  EXPECT_FALSE(main_::main_window_copy({window("Main"), window("main "), window("mai"), window("main\n")}).has_value());
  // Two windows carry the label and differ in title, so "first" proves that list order settles
  // duplicates. "other" stands in front to show that being first in the list is not enough.
  auto copy = main_::main_window_copy({window("other"), window("main", "first"), window("main", "second")});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->title, "first");
}

TEST(SetupHook, CallsTheStatusIconOnlyInTheNormalModeWithAMainWindow) {
  struct Case {
    const char* name;
    updater::Mode::Value mode;
    bool has_main;
    const char* icon_error;  // null: the icon initialises
    // What the recorders should have noted, in order: "icon:" with the window's label, "updater:"
    // with the mode's number.
    std::vector<std::string> calls;
    // Null: the hook must succeed. Otherwise the hook must return exactly this text.
    const char* hook_error;
  };
  // The updater entries also pin the mode numbers: Normal is 0, BackgroundUpdate 1, FinishUpdate
  // 2. In the last row the updater is absent, because a failed icon must end the hook before the
  // updater starts.
  const std::vector<Case> cases = {
      {"normal", updater::Mode::Normal, true, nullptr, {"icon:main", "updater:0"}, nullptr},
      {"normal without main", updater::Mode::Normal, false, nullptr, {"updater:0"}, nullptr},
      {"finish update", updater::Mode::FinishUpdate, true, nullptr, {"updater:2"}, nullptr},
      {"background update", updater::Mode::BackgroundUpdate, true, nullptr, {"updater:1"}, nullptr},
      {"icon fails", updater::Mode::Normal, true, "Cannot resolve the configuration directory.", {"icon:main"},
       "Cannot resolve the configuration directory."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    main_::SetupParts parts{
        .status_icon = [&](const shell::App&, const shell::WindowConfig& w) -> Status {
          // Noted before the error is returned, so the failing row still lists its icon call.
          calls.push_back("icon:" + w.label);
          if (c.icon_error) return halvenor::util::fail(c.icon_error);
          return {};
        },
        .updater = [&](const shell::App&, updater::Mode m) { calls.push_back("updater:" + std::to_string(int(m))); },
    };
    auto hook = main_::setup_hook(c.has_main ? std::optional(window("main")) : std::nullopt, c.mode, parts);
    auto [fake, app] = FakeApp::create();
    Status result = hook(app);
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.hook_error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.hook_error) << c.name;
    } else {
      EXPECT_TRUE(result.ok()) << c.name;
    }
  }
}

// The builder runs on the new thread and writes its stack size and id into locals of this test.
// They can be read afterwards because the result already holds the context that the builder
// returned.
TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::thread::id where;
  auto built = main_::build_on_thread([&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, not of a fresh attribute object. If the
    // question fails, the size stays 0 and the lower bound below fails the test.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    where = std::this_thread::get_id();
    halvenor::context::Context context;
    context.package.name = "built";
    return context;
  });
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->package.name, "built");
  EXPECT_NE(where, std::this_thread::get_id());
  // The size must lie from 8388608 up to, but not including, 9437184 bytes. The spare mebibyte
  // leaves room for the system to round the request up.
  EXPECT_GE(stack, std::size_t{8 * 1024 * 1024});
  EXPECT_LT(stack, std::size_t{9 * 1024 * 1024});
}

TEST(ContextThread, FailuresAreSentencesNotCrashes) {
  // An exception that leaves a thread's function ends the process, so it has to be turned into an
  // error on that thread. The fixed sentence below does not carry the "boom" text.
  auto threw = main_::build_on_thread([]() -> halvenor::context::Context { throw std::runtime_error("boom"); });
  ASSERT_FALSE(threw.ok());
  EXPECT_EQ(threw.error(), "The generated application context failed during its creation.");

  // A stack size the system refuses: the thread cannot be started.
  auto refused = main_::build_on_thread([] { return halvenor::context::Context{}; }, 1);
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. The
  // rest is left open because the error number depends on the system.
  EXPECT_EQ(refused.error().rfind("unable to create thread with 8MiB stack: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();
}

// Two real child processes take the places of the simulation and the usage helper. The first one
// witnesses the order itself: it checks on the second just before it ends and writes the answer to
// a file.
TEST(RunEvents, TheFinalExitStopsTheSimulationAndThenTheUsageHelper) {
  auto [fake, app] = FakeApp::create();
  auto simulation = std::make_shared<halvenor::simulation::Simulation>();
  auto usage = std::make_shared<halvenor::usage::Usage>();
  app.manage(simulation);
  app.manage(usage);

  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
  // /tmp. The process id keeps runs at the same time from sharing a file.
  const std::filesystem::path mark =
      std::filesystem::path(tmp && tmp[0] == '/' ? tmp : "/tmp") / ("exit-order-" + std::to_string(::getpid()));
  // A file left by an earlier process with the same id could otherwise pass for this run's answer.
  std::filesystem::remove(mark);

  // Started first because the other child needs its process id as an argument. Sleep does not read
  // its input, so closing the pipe alone would not end it within the 30 seconds.
  auto helper = halvenor::util::spawn_child({.program = "/bin/sleep", .arguments = {"30"},
                                             .input = halvenor::util::ChildStream::pipe});
  ASSERT_TRUE(helper.ok()) << helper.error();
  const pid_t helper_pid = helper->pid();
  // The simulation child ends a moment after its input closes and notes whether the usage
  // helper was still running then.
  auto sim = halvenor::util::spawn_child(
      {.program = "/bin/sh",
       .arguments = {"-c", "cat >/dev/null; sleep 0.2; if kill -0 \"$0\" 2>/dev/null; then echo alive; else echo gone; fi > \"$1\"",
                     std::to_string(helper_pid), mark.string()},
       .input = halvenor::util::ChildStream::pipe});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const pid_t sim_pid = sim->pid();
  // From here the managed states own the children, which is where the exit event finds them. The
  // process ids were saved earlier for the checks below.
  simulation->child.emplace(std::move(sim).value());
  usage->worker.child.emplace(std::move(helper).value());

  auto on_event = main_::run_event_callback();
  on_event(app, shell::RunEvent{shell::RunEventKind::Ready, 0});
  on_event(app, shell::RunEvent{shell::RunEventKind::ExitRequested, 0});
  // Signal 0 delivers nothing and only asks whether the process id exists. It also succeeds for a
  // child that has ended but was not waited for, so its failure after the exit event proves the
  // reaping too.
  EXPECT_EQ(::kill(sim_pid, 0), 0) << "an exit request alone stops nothing";
  EXPECT_EQ(::kill(helper_pid, 0), 0);

  // The checks follow without any wait, so the callback must finish both stops before it returns.
  on_event(app, shell::RunEvent{shell::RunEventKind::Exit, 0});
  EXPECT_FALSE(simulation->child.has_value());
  EXPECT_FALSE(usage->worker.child.has_value());
  EXPECT_NE(::kill(helper_pid, 0), 0) << "the usage helper was stopped and reaped";
  std::string seen;
  std::ifstream(mark) >> seen;
  // "gone" would mean the helper was stopped first. An empty string would mean the simulation
  // child was ended before its 0.2 seconds were over and never wrote its answer.
  EXPECT_EQ(seen, "alive") << "the simulation stops before the usage helper";
  std::filesystem::remove(mark);
}

TEST(Assembly, RegistersEverythingTheConsoleNeedsOnce) {
  shell::Builder builder;
  main_::assemble(builder, window("main"), updater::Mode::FinishUpdate);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(builder.errors().empty()) << builder.errors().front();

  std::vector<std::string> plugins;
  for (const auto& p : builder.plugins()) plugins.push_back(p.name);
  EXPECT_EQ(plugins, (std::vector<std::string>{"notification", "halvenor-update-window"}))
      << "the notification facility comes first";
  EXPECT_TRUE(builder.command_handler());
  EXPECT_TRUE(builder.window_event_handler());
  ASSERT_TRUE(builder.setup_hook());

  const auto& states = *builder.states();
  // Together with the six lookups of different types below, this count rules out any further
  // state.
  EXPECT_EQ(states.size(), 6u);
  EXPECT_NE(states.get<halvenor::sensor::SensorLock>(), nullptr);
  EXPECT_NE(states.get<halvenor::relay::SensorSnapshot>(), nullptr);
  EXPECT_NE(states.get<halvenor::sensor::EnrollmentPreviews>(), nullptr);
  EXPECT_NE(states.get<halvenor::platform::updater::manual_update::ManualUpdate>(), nullptr);
  EXPECT_NE(states.get<halvenor::simulation::Simulation>(), nullptr);
  EXPECT_NE(states.get<halvenor::usage::Usage>(), nullptr);

  // In an update mode the hook only initialises the updater, which in this build ends the
  // process with status 0.
  auto [fake, app] = FakeApp::create();
  // A main window was handed over, yet FinishUpdate skips the icon. The fake app keeps the exit
  // code instead of ending the test process.
  Status setup = builder.setup_hook()(app);
  EXPECT_TRUE(setup.ok());
  EXPECT_EQ(fake->exit_code(), 0);
}
