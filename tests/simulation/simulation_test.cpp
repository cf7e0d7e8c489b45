#include "simulation/simulation.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace halvenor;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Puts a real child into the state, with a reader that drains its output until the end.
void hold_child(simulation::Simulation& sim, std::vector<std::string> command, bool with_reader = true) {
  util::ChildCommand c;
  c.program = command.front();
  c.arguments.assign(command.begin() + 1, command.end());
  c.input = util::ChildStream::pipe;
  c.output = util::ChildStream::pipe;
  auto child = util::spawn_child(c);
  ASSERT_TRUE(child.ok()) << child.error();
  const int out = child->output().release();
  sim.child.emplace(std::move(child).value());
  if (!with_reader) {
    ::close(out);
    return;
  }
  simulation::Reader reader;
  reader.thread = std::thread([out, finished = reader.finished] {
    char buf[256];
    for (;;) {
      pollfd p{out, POLLIN, 0};
      ::poll(&p, 1, 50);
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    ::close(out);
    finished->store(true);
  });
  sim.reader.emplace(std::move(reader));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Simulation, StatusIsNotEnabledAndEverythingElseIsRefused) {
  const auto status = simulation::request("simulation.status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (json{{"enabled", false}}));
  for (const char* action : {"simulation.start", "simulation.stop", "simulation.", "simulation.status ", "status"}) {
    const auto r = simulation::request(action);
    ASSERT_FALSE(r.ok()) << action;
    EXPECT_EQ(r.error(), "Device simulation is unavailable in this build.");
  }
}

TEST(Simulation, ExitWithoutAChildChangesNothing) {
  simulation::Simulation sim;
  const auto status = sim.status;
  simulation::shutdown(sim);
  EXPECT_EQ(sim.status, status);
  EXPECT_EQ(sim.status->value, nullptr);
}

TEST(Simulation, ExitClosesInputJoinsTheReaderAndMarksStopped) {
  simulation::Simulation sim;
  hold_child(sim, {"/bin/cat"});
  sim.status->value = {{"enabled", true}, {"state", "running"}, {"devices", 3}};
  simulation::ShutdownOptions options;
  // cat ends as soon as its input closes; a shutdown that killed it only at the limit would
  // take the minute, one that does not takes far less than 20 s however loaded the machine.
  options.kill_after = 60s;
  const auto before = std::chrono::steady_clock::now();
  simulation::shutdown(sim, options);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_FALSE(sim.child.has_value());
  EXPECT_FALSE(sim.reader.has_value());
  EXPECT_EQ(sim.status->value, (json{{"devices", 3}, {"enabled", true}, {"state", "stopped"}}));
}

TEST(Simulation, ChildIgnoringItsInputIsKilledAtTheLimit) {
  simulation::Simulation sim;
  // The grandchild keeps the output open, so the reader outlives the kill and is detached.
  hold_child(sim, {"/bin/sh", "-c", "sleep 2 & exec sleep 30"});
  const pid_t pid = sim.child->pid();
  simulation::ShutdownOptions options;
  options.kill_after = 150ms;
  simulation::shutdown(sim, options);
  EXPECT_FALSE(alive(pid));  // killed and reaped
  EXPECT_FALSE(sim.reader.has_value());
  EXPECT_EQ(sim.status->value, (json{{"state", "stopped"}}));
}

TEST(Simulation, ErrorStatusIsKeptAndPoisonedStatusBecomesAnError) {
  {
    simulation::Simulation sim;
    hold_child(sim, {"/bin/cat"}, false);
    sim.status->value = {{"error", "boom"}, {"state", "error"}};
    simulation::shutdown(sim);
    EXPECT_EQ(sim.status->value, (json{{"error", "boom"}, {"state", "error"}}));
  }
  {
    simulation::Simulation sim;
    hold_child(sim, {"/bin/cat"}, false);
    const auto old = sim.status;
    old->mutex.poison();
    simulation::shutdown(sim);
    EXPECT_NE(sim.status, old);
    EXPECT_EQ(sim.status->value,
              (json{{"enabled", true}, {"error", "Cannot read simulation status."}, {"state", "error"}}));
  }
  {
    simulation::Simulation sim;
    hold_child(sim, {"/bin/cat"}, false);
    sim.mutex.poison();
    simulation::shutdown(sim);
    EXPECT_TRUE(sim.child.has_value());  // a poisoned state is left alone
    util::stop_child(*sim.child);
  }
}
