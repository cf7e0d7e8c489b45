// The sensor hand-off's decisions over scripted sensor answers.
#include <gtest/gtest.h>

#include <deque>

#include "platform/sensor_handoff/sensor_handoff.hpp"

namespace {

using namespace halvenor::platform::updater::sensor_handoff;
using halvenor::util::Result;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNew = "2026.11.12+6ec31af";
constexpr const char* kOld = "2026.11.01+1111111";

// Answers "status" from a script (the last answer repeats) and the setup request with
// `setup`; records the actions asked.
struct ScriptedSensor {
  // Must hold at least one answer before the first status request, because front() on an empty
  // deque is undefined.
  std::deque<Result<json>> statuses;
  // An empty list of steps counts as a setup in which nothing failed, so tests that leave this
  // alone go on to the watching phase.
  Result<json> setup = json{{"steps", json::array()}};
  std::vector<std::string> asked;

  // The returned function keeps a pointer to this object, so the sensor must outlive the call to
  // finish and must not be moved meanwhile. A setup request leaves the status script where it is.
  SensorRequest ask() {
    return [this](const json& request) -> Result<json> {
      asked.push_back(request.at("action").get<std::string>());
      if (request.at("action") == "desktop.update.setup") return setup;
      Result<json> next = statuses.front();
      if (statuses.size() > 1) statuses.pop_front();
      return next;
    };
  }
};

std::string mismatch() {
  std::string text(mismatch_message_format);
  return text.replace(text.find("{}"), 2, kNew);
}

// The version matters only while a sensor is running: a stopped one with the old version succeeds,
// and a running one that reports no version is a mismatch. "enrolled" must be present and a real
// boolean, or the status is invalid.
TEST(SensorHandoff, TheFirstStatusDecidesForSensorsThatAreNotManagedBackgroundServices) {
  struct Case {
    json status;
    std::string message;  // empty: success
  };
  const std::vector<Case> cases = {
      {{{"enrolled", false}}, ""},
      {{{"enrolled", false}, {"running", true}, {"service_version", kNew}}, ""},
      {{{"enrolled", false}, {"running", false}, {"service_version", kOld}}, ""},
      {{{"enrolled", true}, {"foreground", true}, {"running", true}, {"service_version", kOld}}, mismatch()},
      {{{"enrolled", false}, {"running", true}}, mismatch()},
      {{{"enrolled", "yes"}}, std::string(invalid_status_message)},
      {{{"running", true}}, std::string(invalid_status_message)},
      {json::array(), std::string(invalid_status_message)},
      {json(nullptr), std::string(invalid_status_message)},
      {json("enrolled"), std::string(invalid_status_message)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.dump());
    ScriptedSensor sensor;
    sensor.statuses = {c.status};
    const auto outcome = finish(kNew, 1s, sensor.ask(), 1ms);
    EXPECT_EQ(outcome ? "" : outcome.error(), c.message);
    // One question and no setup request, although a full second was allowed: these outcomes are
    // final and must not be polled.
    EXPECT_EQ(sensor.asked, std::vector<std::string>{"status"});
  }
  ScriptedSensor failing;
  // A request that fails is reported differently from an answer that arrives but makes no sense.
  failing.statuses = {halvenor::util::fail("The sensor did not answer.")};
  EXPECT_EQ(finish(kNew, 1s, failing.ask(), 1ms).error(), status_unreadable_message);
}

TEST(SensorHandoff, AManagedBackgroundSensorIsSetUpAgainAndWatchedUntilItRunsTheNewVersion) {
  const json background = {{"enrolled", true}, {"foreground", false}, {"running", true}, {"service_version", kOld}};
  const json updated = {{"enrolled", true}, {"running", true}, {"service_version", kNew}};

  ScriptedSensor sensor;
  // The first answer leads to the setup request. The next three are old version, not running and
  // new version, and only the last ends the wait, which makes four status requests and one setup.
  sensor.statuses = {background, background, json{{"enrolled", true}, {"running", false}}, updated};
  ASSERT_TRUE(finish(kNew, 5s, sensor.ask(), 1ms));
  EXPECT_EQ(sensor.asked, (std::vector<std::string>{"status", "desktop.update.setup", "status", "status", "status"}));

  // While the service restarts, an answer that is not a status at all is only "not yet".
  ScriptedSensor restarting;
  // Five status answers plus the setup request give the six requests expected below. The same
  // malformed answers would be final if they came first, before the setup.
  restarting.statuses = {background, json::array(), json(nullptr), json("starting"), updated};
  const auto restarted = finish(kNew, 5s, restarting.ask(), 1ms);
  EXPECT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarting.asked.size(), 6u);

  // The last answer repeats for ever, so only the time limit can end the wait. The elapsed time is
  // checked as well, because giving up early would return the same message.
  for (const json& last : {background, json("starting")}) {
    SCOPED_TRACE(last.dump());
    ScriptedSensor stuck;
    stuck.statuses = {background, last};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(kNew, 50ms, stuck.ask(), 5ms).error(), not_healthy_message);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }

  ScriptedSensor lost;
  // A failed request during the watch isn't treated like a malformed answer: it ends in the
  // unreadable message, not in the one for a sensor that never became healthy.
  lost.statuses = {background, halvenor::util::fail("The sensor did not answer.")};
  EXPECT_EQ(finish(kNew, 1s, lost.ask(), 1ms).error(), status_unreadable_message);
}

TEST(SensorHandoff, ASetupThatIsNotWhollyOkNeedsARetry) {
  // "enrolled" alone is enough to count as a managed background service, since a missing
  // "foreground" is read as false.
  const json background = {{"enrolled", true}};
  // One good step does not make up for a bad one, and the text "true" is not the boolean. Missing
  // steps, a step that is no object and a failed request all lead to the same message, with no
  // status request afterwards.
  for (const Result<json>& setup :
       {Result<json>(json{{"steps", json::array({{{"ok", true}}, {{"ok", "true"}}})}}), Result<json>(json::object()),
        Result<json>(json{{"steps", json::array({1})}}), Result<json>(halvenor::util::fail("No answer."))}) {
    ScriptedSensor sensor;
    sensor.statuses = {background};
    sensor.setup = setup;
    EXPECT_EQ(finish(kNew, 1s, sensor.ask(), 1ms).error(), setup_retry_message);
    EXPECT_EQ(sensor.asked, (std::vector<std::string>{"status", "desktop.update.setup"}));
  }
}

}  // namespace
