// The pure parts of the bridge: limits, the preview generation and the request lock.
#include "sensor/bridge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>

using namespace halvenor::sensor;
using namespace std::chrono_literals;
using nlohmann::json;

// Limits go by the exact action name: with a capital A, the last row falls back to 60 s and
// 1,048,576 bytes, while alerts.list gets 8,388,608. Time and size vary separately, so the slow
// local-runtime.prepare keeps the small size.
TEST(BridgeLimits, ByAction) {
  struct Row {
    const char* action;
    std::chrono::seconds time;
    std::size_t size;
  };
  const Row rows[] = {
      {"local-runtime.prepare", 1860s, 1048576}, {"local-runtime.docker-setup", 1860s, 1048576},
      {"desktop.resume", 300s, 1048576},         {"local-runtime.start", 300s, 1048576},
      {"proxy.save", 180s, 1048576},             {"free.connect", 180s, 1048576},
      {"desktop.purge", 180s, 1048576},          {"desktop.remove", 180s, 1048576},
      {"api-key.connect", 180s, 1048576},        {"enrollment.connect", 180s, 1048576},
      {"local-runtime.connect", 180s, 1048576},  {"usage.summary", 60s, 8388608},
      {"alerts.list", 60s, 8388608},             {"status", 60s, 1048576},
      {"Alerts.list", 60s, 1048576},
  };
  for (const Row& r : rows) {
    BridgeLimits l = request_limits(json{{"action", r.action}});
    EXPECT_EQ(l.time, r.time) << r.action;
    EXPECT_EQ(l.size, r.size) << r.action;
  }
  // A request that is null, an array, has a number as its action or names the action only inside
  // params must get the defaults rather than throw.
  for (const json& odd : {json(nullptr), json::array({"alerts.list"}), json{{"action", 7}},
                          json{{"params", {{"action", "alerts.list"}}}}}) {
    BridgeLimits l = request_limits(odd);
    EXPECT_EQ(l.time, 60s);
    EXPECT_EQ(l.size, 1048576u);
  }
  EXPECT_EQ(no_response_message(1860s),
            "The sensor did not respond within 1860 seconds. Check the background service and "
            "try again.");
}

TEST(EnrollmentPreviews, RaisesByOneAndNeverWraps) {
  EnrollmentPreviews fresh;
  EXPECT_EQ(*fresh.invalidate(), 1u);
  EXPECT_EQ(*fresh.invalidate(), 2u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // One below the maximum, so the first raise reaches it and the second is refused, leaving
  // current() unchanged. Wrapping to 0 would make a watch on generation 0 look current again.
  EnrollmentPreviews almost(max - 1);
  EXPECT_EQ(*almost.invalidate(), max);
  auto refused = almost.invalidate();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Restart the app to preview another enrollment link.");
  EXPECT_EQ(almost.current(), max);
}

TEST(SensorLock, RefusesPoisonedLockAndCancelledPreview) {
  SensorLock lock;
  EnrollmentPreviews previews;
  {
    // The watch pairs the counter with the generation the caller saw, 0, which still matches. The
    // inner block destroys the guard, so the lock is free for the next attempt.
    auto held = lock_sensor(lock, {&previews, 0});
    ASSERT_TRUE(held.ok());
  }
  // Raises the generation to 1, which makes the same watch on 0 stale.
  ASSERT_TRUE(previews.invalidate().ok());
  auto cancelled = lock_sensor(lock, {&previews, 0});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "The enrollment preview was cancelled.");
  EXPECT_TRUE(lock.try_lock().has_value()) << "a refusal releases the lock";

  // Here the guard is destroyed while an exception unwinds, and that poisons the lock, unlike the
  // normal release above.
  EXPECT_THROW(
      {
        auto held = lock_sensor(lock);
        throw std::runtime_error("holder ended abnormally");
      },
      std::runtime_error);
  // Twice, because a refusal must not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto again = lock_sensor(lock);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Sensor request lock unavailable.");
  }
  // Poisoned does not mean held: try_lock still succeeds, and it is lock_sensor that refuses.
  EXPECT_TRUE(lock.try_lock().has_value());
}

// Data needs both a successful child and a boolean true in "ok". Failing that, a non-blank string
// in "error" is passed on untrimmed, and other JSON gives the general message. Output that is not
// exactly one JSON value is an invalid response.
TEST(BridgeReply, DataOnlyFromASuccessfulChildThatSaidOk) {
  struct Row {
    const char* output;
    bool succeeded;
    std::optional<json> data;  // nothing: the reply is the failure below
    const char* failure;
  };
  const Row rows[] = {
      {R"({"ok":true,"data":{"state":"running"}})", true, json{{"state", "running"}}, ""},
      {"{\"ok\":true}\n", true, json(nullptr), ""},
      {R"({"ok":true,"data":1})", false, std::nullopt, "The sensor operation failed."},
      {R"({"ok":false,"error":"The sensor is not enrolled."})", true, std::nullopt, "The sensor is not enrolled."},
      {R"({"ok":true,"error":"kept"})", false, std::nullopt, "kept"},
      {R"({"ok":"true","data":1})", true, std::nullopt, "The sensor operation failed."},
      {R"({"ok":false,"error":7})", true, std::nullopt, "The sensor operation failed."},
      // A blank "error" is no sentence, from a child that failed or one that exited 0.
      {R"({"error":"","ok":false})", true, std::nullopt, "The sensor operation failed."},
      {R"({"error":"","ok":false})", false, std::nullopt, "The sensor operation failed."},
      {R"({"error":" \t\n\u00a0\u3000","ok":false})", false, std::nullopt, "The sensor operation failed."},
      {R"({"error":" Try again. ","ok":false})", false, std::nullopt, " Try again. "},
      {R"([true])", true, std::nullopt, "The sensor operation failed."},
      {R"({"ok":true} {})", true, std::nullopt, "Sensor returned an invalid response."},
      {"", true, std::nullopt, "Sensor returned an invalid response."},
  };
  for (const Row& r : rows) {
    auto reply = bridge_reply(r.output, r.succeeded);
    // json(nullptr) fills the optional, so a row that expects a null value comes here; only
    // std::nullopt marks a failure.
    if (r.data) {
      ASSERT_TRUE(reply) << r.output << ": " << reply.error();
      EXPECT_EQ(*reply, *r.data) << r.output;
    } else {
      ASSERT_FALSE(reply) << r.output;
      EXPECT_EQ(reply.error(), r.failure) << r.output;
    }
  }
}
