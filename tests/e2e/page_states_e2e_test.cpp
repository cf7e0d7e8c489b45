// The page inside the real console, seen from outside: which requests reach the sensor and
// when, what the window shows for each state of the sensor, and a short loss of the sensor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/page_run.hpp"
#include "halvenor/build_identity.hpp"
#include "support/needs.hpp"

using halvenor::testing::PageRun;
using halvenor::testing::RequestRecord;
using halvenor::testing::Rgb;
using halvenor::testing::Screenshot;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The tone colours the page paints its status marks with.
constexpr Rgb kOnline{0x3c, 0x72, 0x3d};
constexpr Rgb kError{0x87, 0x24, 0x20};
// The welcome offers its first choice as a primary button, while the card shown during the
// first status read has none (only the small mark in the header shares the colour).
using halvenor::testing::kPrimary;
const auto can_run = halvenor::testing::can_run_console;
#define NEEDS_DESKTOP()                                                          \
  HALVENOR_NEEDS(can_run(), "needs the test display and the desktop user");      \
  HALVENOR_NEEDS(halvenor::testing::missing_window_tools().empty(), halvenor::testing::missing_window_tools())

json scenario_with_status(json behaviour) { return json{{"actions", {{"status", std::move(behaviour)}}}}; }

// A device that is enrolled on the free service, set up, and whose sensor runs.
json connected_device() {
  return {{"enrolled", true}, {"connection_mode", "free"}, {"setup_done", true}, {"service_running", true}};
}

}  // namespace


enum class Tone { online, error, idle, loading };
enum class Pace { every_second, quiet };

// What the window shows for a tone. The status button sits at the right end of the header,
// and only a sensor that is enrolled has one; the welcome has neither button nor card.
bool shows(const Screenshot& shot, Tone tone) {
  if (shot.empty() || shot.distinct_colours() < 64) return false;  // not painted yet
  const std::size_t green = shot.count_near(kOnline);
  const std::size_t red = shot.count_near(kError);
  const bool button = shot.distinct_colours(shot.width() - 150, 0, shot.width(), 50) > 8;
  switch (tone) {
    case Tone::online: return green >= 100 && red < 40 && button;
    case Tone::error: return red >= 400 && green < 40;
    case Tone::idle: return green < 40 && red < 40 && !button && shot.count_near(kPrimary) >= 2500;
    case Tone::loading: return green < 40 && red < 40 && button;
  }
  return false;
}

const char* tone_name(Tone tone) {
  switch (tone) {
    case Tone::online: return "online";
    case Tone::error: return "error";
    case Tone::idle: return "idle";
    case Tone::loading: return "loading";
  }
  return "";
}

std::string describe(const Screenshot& shot) {
  if (shot.empty()) return "no picture";
  return std::to_string(shot.width()) + "x" + std::to_string(shot.height()) + ", " +
         std::to_string(shot.count_near(kOnline)) + " green and " + std::to_string(shot.count_near(kError)) +
         " red pixels";
}

struct SensorState {
  const char* name;
  json scenario;
  Tone tone;
  Pace pace;
};

// Enrolled, its service up, but the sensor itself gives no sign of life yet.
json silent_sensor() {
  const std::string version(halvenor::build::version);
  return {{"enrolled", true},
          {"connection_mode", "free"},
          {"running", false},
          {"service", "running"},
          {"version", version},
          {"service_version", version},
          {"sensor_id", "8f14e45f-ceea-467f-a0e6-7a3b1c2d4e5f"},
          {"server_url", "https://console.halvenor.test"}};
}

void PrintTo(const SensorState& state, std::ostream* out) { *out << state.name; }

class PageInTheConsole : public ::testing::TestWithParam<SensorState> {};

TEST_P(PageInTheConsole, AsksOnTheStatesScheduleAndShowsItsTone) {
  NEEDS_DESKTOP();
  const SensorState& state = GetParam();
  PageRun run(state.name, state.scenario);
  ASSERT_TRUE(run.console().started());

  ASSERT_TRUE(run.watch(60s, [&] { return !run.statuses().empty(); }))
      << "no status request reached the sensor; the console said: " << run.console().err_so_far();
  // Of the start requests only "status" is the sensor's business; the console answers the
  // others itself, and the relayed simulation read leaves its line in the activity log.
  ASSERT_FALSE(run.record().all().empty());
  EXPECT_EQ(run.record().all().front().request, json({{"action", "status"}}));
  const auto first = run.statuses().front();

  if (state.pace == Pace::every_second) {
    // Four more soon, each a second or so after the one before.
    EXPECT_TRUE(run.watch(10s, [&] { return run.statuses().size() >= 5; }))
        << run.statuses().size() << " status requests";
    const auto times = run.statuses();
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 700ms) << "request " << i;
      EXPECT_LE(times[i] - times[i - 1], 4s) << "request " << i;
    }
  } else {
    run.follow(first + 5s - Clock::now());
    EXPECT_EQ(run.statuses().size(), 1u) << "a second status came within five seconds";
  }

  const Screenshot shot = run.picture("window", 30s, [&](const Screenshot& s) { return shows(s, state.tone); });
  EXPECT_TRUE(shows(shot, state.tone)) << "expected the " << tone_name(state.tone) << " tone; " << describe(shot);

  EXPECT_TRUE(run.console().running()) << run.console().err_so_far();
  bool simulation_logged = false;
  for (const auto& line : run.log_lines()) {
    ASSERT_TRUE(line.is_object()) << "every activity-log line is one JSON object";
    if (line.value("action", "") == "simulation.status") simulation_logged = line.value("ok", false);
  }
  EXPECT_TRUE(simulation_logged) << "the page's simulation read did not reach the console";
}

INSTANTIATE_TEST_SUITE_P(
    SensorStates, PageInTheConsole,
    ::testing::Values(SensorState{"connected", json{{"device", connected_device()}}, Tone::online, Pace::quiet},
                      SensorState{"unenrolled", json::object(), Tone::idle, Pace::quiet},
                      // A failed status is not a silent sensor: the page asks again on the
                      // ordinary period.
                      SensorState{"unreachable",
                                  scenario_with_status({{"error", "The sensor is not answering."}, {"exit", 1}}),
                                  Tone::error, Pace::quiet},
                      SensorState{"silent", scenario_with_status({{"data", silent_sensor()}}), Tone::loading,
                                  Pace::every_second}),
    [](const ::testing::TestParamInfo<SensorState>& info) { return std::string(info.param.name); });

// The sensor stops answering twice and then comes back: the console keeps relaying, each
// failure is logged with its text, and the window returns to the connected state.
TEST(PageInTheConsoleLoss, ShortLossOfTheSensorIsRiddenOut) {
  NEEDS_DESKTOP();
  const std::string lost = "The sensor lost its connection.";
  const json failure = {{"error", lost}, {"exit", 1}};
  const json scenario = {{"device", connected_device()},
                         {"actions", {{"status", json::array({failure, failure, json::object()})}}}};
  PageRun run("loss", scenario);
  ASSERT_TRUE(run.console().started());

  ASSERT_TRUE(run.watch(60s, [&] { return !run.statuses().empty(); })) << run.console().err_so_far();
  const Screenshot down = run.picture("down", 30s, [](const Screenshot& s) { return shows(s, Tone::error); });
  EXPECT_TRUE(shows(down, Tone::error)) << describe(down);

  // After a failure the next status is due on the ordinary 15-second period.
  ASSERT_TRUE(run.watch(60s, [&] { return run.statuses().size() >= 3; }))
      << run.statuses().size() << " status requests; the console said: " << run.console().err_so_far();
  const auto times = run.statuses();
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(times[i] - times[i - 1], 12s) << "request " << i;
    EXPECT_LE(times[i] - times[i - 1], 25s) << "request " << i;
  }

  const Screenshot back = run.picture("back", 30s, [](const Screenshot& s) { return shows(s, Tone::online); });
  EXPECT_TRUE(shows(back, Tone::online)) << describe(back);
  ASSERT_TRUE(run.console().running()) << run.console().err_so_far();

  std::vector<json> failures;
  for (const auto& line : run.log_lines()) {
    if (line.is_object() && line.value("action", "") == "status") failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 2u) << "one line per failed status, none for the good one";
  for (const auto& line : failures) {
    EXPECT_EQ(line.value("ok", true), false) << line.dump();
    EXPECT_EQ(line.value("error", ""), lost) << line.dump();
  }
}
