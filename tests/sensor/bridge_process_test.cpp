// The bridge against real children: the stand-in sensor steered by scenarios.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sensor/bridge.hpp"
#include "standin_rig.hpp"
#include "support/file_events.hpp"

namespace {

using namespace halvenor::sensor;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace std::string_literals;
using halvenor::test::FileEvents;
using standin_rig::kStandIn;
using Clock = std::chrono::steady_clock;

class Bridge : public standin_rig::StandInTest {
 protected:
  halvenor::util::Result<json> call(json request, PreviewWatch watch = {}, BridgeOptions options = {}) {
    return bridge_pending(kStandIn.string(), std::move(request), watch, options);
  }
  // Short limits for the cases that wait for a time-out.
  static BridgeOptions quick(std::chrono::nanoseconds time) {
    BridgeOptions o;
    o.limits = [time](const json& request) { return BridgeLimits{time, request_limits(request).size}; };
    return o;
  }
  static std::string text(const halvenor::util::Result<json>& r) {
    return r ? "value " + r->dump() : "message " + r.error();
  }
};

const json kStatus = {{"action", "status"}};

TEST_F(Bridge, RepliesBecomeDataOrOneMessage) {
  std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    json behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {{{"data", {{"a", 1}}}}, R"(value {"a":1})"},
      {{{"reply", {{"ok", true}}}}, "value null"},
      {{{"raw", "  {\"ok\":true,\"data\":" + deep_ok + "}\n\n"}}, "value " + json::parse(deep_ok).dump()},
      {{{"reply", {{"ok", true}, {"data", 5}}}, {"exit", 3}}, "message The sensor operation failed."},
      // A blank "error" is no sentence.
      {{{"reply", {{"ok", false}, {"error", ""}}}}, "message The sensor operation failed."},
      {{{"error", "Enter valid proxy settings."}, {"exit", 1}}, "message Enter valid proxy settings."},
      {{{"reply", {{"ok", "true"}, {"data", 1}}}}, "message The sensor operation failed."},
      {{{"reply", {{"ok", false}, {"error", 7}}}}, "message The sensor operation failed."},
      {{{"reply", json::array({1})}}, "message The sensor operation failed."},
      {{{"data", 1}, {"signal", SIGTERM}}, "message The sensor operation failed."},
      {{{"raw", ""}}, "message Sensor returned an invalid response."},
      {{{"raw", "{\"ok\":true} {\"ok\":true}"}}, "message Sensor returned an invalid response."},
      {{{"raw", "{\"ok\":true} x"}}, "message Sensor returned an invalid response."},
      {{{"raw", too_deep}}, "message Sensor returned an invalid response."},
      {{{"raw", "not json"}, {"exit", 9}}, "message Sensor returned an invalid response."},
      // A raw NUL is no white space: what follows it still counts.
      {{{"raw", "{\"ok\":true,\"data\":{\"a\":1}}\0{\"ok\":false,\"error\":\"after NUL\""s}},
       "message Sensor returned an invalid response."},
      {{{"raw", "{\"ok\":true,\"data\":{\"a\":1}}\0\n"s}}, "message Sensor returned an invalid response."},
      {{{"close_output", true}, {"silent", true}}, "message Sensor returned an invalid response."},
  };
  for (const Case& c : cases) {
    scenario({{"actions", {{"status", c.behaviour}}}});
    EXPECT_EQ(text(call(kStatus)), c.expected) << c.behaviour.dump();
  }
}

TEST_F(Bridge, SendsOneCompactSortedLine) {
  json request = json::parse(R"({"params":{"z":[1,{"b":"\u00e9\n\"\\","a":null}],"a":true},"action":"proxy.save"})");
  scenario({{"actions", {{"proxy.save", {{"data", nullptr}}}}}});
  ASSERT_TRUE(call(request).ok());
  EXPECT_EQ(recorded(),
            "{\"action\":\"proxy.save\",\"params\":{\"a\":true,\"z\":[1,{\"a\":null,\"b\":\"\xC3\xA9\\n\\\"\\\\\"}]}}\n");
}

TEST_F(Bridge, SizeLimitsByAction) {
  struct Case {
    const char* action;
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"status", 1048576, true},
      {"status", 1048577, false},
      {"alerts.list", 8388608, true},
      {"alerts.list", 8388609, false},
  };
  for (const Case& c : cases) {
    scenario({{"actions", {{c.action, {{"size", c.size}}}}}});
    auto r = call({{"action", c.action}});
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << c.action << " " << c.size << ": " << r.error();
      EXPECT_EQ(r->get_ref<const std::string&>().size(), c.size - 21);
    } else {
      ASSERT_FALSE(r.ok()) << c.action << " " << c.size;
      EXPECT_EQ(r.error(), "Sensor response exceeded the size limit.");
    }
  }
}

TEST_F(Bridge, StartFailuresCarryTheSystemText) {
  auto missing = bridge_pending((dir_ / "absent").string(), kStatus);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Cannot start the sensor: No such file or directory (os error 2)");

  const auto plain = dir_ / "plain";
  standin_rig::write_text(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  auto not_executable = bridge_pending(plain.string(), kStatus);
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error(), "Cannot start the sensor: Permission denied (os error 13)");
}

TEST_F(Bridge, ChildrenThatDoNotAnswerAreKilledAtTheLimit) {
  const std::string big(512 * 1024, 'x');
  struct Case {
    const char* name;
    json scenario;
    json request;
    std::chrono::milliseconds limit;
    std::string message;
  };
  const auto limit = 300ms;
  const std::string late = no_response_message(limit);
  const Case cases[] = {
      {"hangs", {{"actions", {{"status", {{"hang", true}}}}}}, kStatus, limit, late},
      {"a grandchild keeps the output open",
       {{"actions", {{"status", {{"data", 1}, {"grandchild_ms", 60000}, {"grandchild_pids", grandchild_pids()}}}}}},
       kStatus, limit, late},
      {"never reads a large request",
       {{"without_reading", {{"hang", true}}}}, {{"action", "status"}, {"params", {{"x", big}}}}, limit, late},
      // The refusal to read must be seen however slowly the child starts, so this one gets
      // a limit it never reaches: it ends when the child closes its input.
      {"closes its input before reading a large request",
       {{"without_reading", {{"close_input", true}, {"delay_ms", 2000}, {"silent", true}}}},
       {{"action", "status"}, {"params", {{"x", big}}}}, 30s, "Cannot send the sensor request."},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    const auto start = Clock::now();
    auto r = call(c.request, {}, quick(c.limit));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_LT(took, c.limit + 1s) << c.name;
  }
}

TEST_F(Bridge, TimeOutMessageNamesTheLimitInSeconds) {
  struct Case {
    const char* name;
    json behaviour;
    std::chrono::seconds limit;
    std::optional<std::chrono::milliseconds> bound;  // on the whole call
    std::string message;
  };
  // The second child answers 4.5 s after reading the request, so after the bridge's clock has
  // started: a bridge that stops children at their limit never sees that reply, one that stops
  // them late (at twice the limit, say) takes it. The reply is the measure, not a clock around
  // the call, which would also count the spawn and the reap that a loaded machine stretches by
  // seconds. Half the limit (1.5 s) either side of the reply is far more than such a machine
  // holds back one of the two processes against the other.
  const Case cases[] = {
      {"hangs", {{"hang", true}}, 1s, 2500ms,
       "The sensor did not respond within 1 seconds. Check the background service and try again."},
      {"answers after its limit", {{"data", 1}, {"delay_ms", 4500}}, 3s, std::nullopt,
       "The sensor did not respond within 3 seconds. Check the background service and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"actions", {{"status", c.behaviour}}}});
    const auto start = Clock::now();
    auto r = call(kStatus, {}, quick(c.limit));
    const auto took = Clock::now() - start;
    EXPECT_EQ(text(r), "message " + c.message) << "the child was not stopped at its time limit";
    EXPECT_GE(took, c.limit);
    if (c.bound) {
      EXPECT_LT(took, *c.bound);
    }
  }
}

TEST_F(Bridge, RaisedPreviewGenerationCancels) {
  EnrollmentPreviews previews;
  const json preview = {{"action", "enrollment.preview"}, {"params", {{"link", "https://acme.example.test/x"}}}};

  // Raised before the call: nothing is started.
  ASSERT_TRUE(previews.invalidate().ok());
  auto before = call(preview, {&previews, 0});
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "The enrollment preview was cancelled.");
  EXPECT_EQ(recorded(), "");

  // Raised while the sensor runs, once it has read the request: it is killed, and the call
  // ends with the cancellation, not with the time-out that the hanging sensor would reach.
  scenario({{"actions", {{"enrollment.preview", {{"hang", true}}}}}});
  FileEvents recorded_request(dir_, IN_CLOSE_WRITE);
  std::atomic<bool> raised{false};
  Clock::time_point raised_at{};
  std::thread raiser([&] {
    if (!recorded_request.wait(1, 60s, record_.filename().native())) return;
    raised_at = Clock::now();
    raised = previews.invalidate().ok();
  });
  auto during = call(preview, {&previews, 1}, quick(60s));
  const Clock::time_point ended_at = Clock::now();
  raiser.join();
  ASSERT_TRUE(raised);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), "The enrollment preview was cancelled.");
  EXPECT_TRUE(standin_rig::no_children());
  // The silent sensor leaves the bridge nothing to wake for but its 20 ms look at the
  // generation, so the kill lands one look and a reap after the raise. 2 s is a hundred looks,
  // more than a starved or throttled machine adds to them, and a thirtieth of the call's own
  // 60 s limit, so a cancel acted on only seconds later fails here rather than passing as one.
  EXPECT_EQ(BridgeOptions().poll_interval, 20ms);
  EXPECT_LT(ended_at - raised_at, 2s) << "the cancel was acted on late";

  // Unchanged generation: the preview goes through and is sent without its generation.
  scenario({});
  auto unchanged = call(preview, {&previews, 2});
  ASSERT_TRUE(unchanged.ok()) << unchanged.error();
  EXPECT_EQ((*unchanged)["tenant"]["name"], "Acme");
}

TEST_F(Bridge, CallsRunSideBySideAndTheLockSerialisesThem) {
  scenario({{"actions", {{"status", {{"data", 1}, {"delay_ms", 300}}}}}});
  using Span = std::pair<Clock::time_point, Clock::time_point>;
  // The span of each of three calls made at once, each under the lock when one is given.
  auto run = [&](SensorLock* lock) {
    std::vector<Span> spans(3);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (Span& span : spans) {
      threads.emplace_back([&] {
        std::optional<SensorLockGuard> held;
        if (lock != nullptr) {
          auto g = lock_sensor(*lock);
          if (!g) return;
          held.emplace(std::move(*g));
        }
        span.first = Clock::now();
        if (call(kStatus).ok()) ++good;
        span.second = Clock::now();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 3);
    std::sort(spans.begin(), spans.end());
    return spans;
  };
  auto free = run(nullptr);
  EXPECT_LT(free[2].first, free[0].second) << "the bridge itself takes no lock: all three overlap";
  SensorLock lock;
  auto locked = run(&lock);
  for (std::size_t i = 1; i < locked.size(); ++i) {
    EXPECT_GE(locked[i].first, locked[i - 1].second) << "holders of the sensor request lock run one at a time";
  }
}

// The child inherits only its three standard streams and starts with default signal
// handling, whatever the console has open or blocked; and no call, however it ends, leaves
// a descriptor, a thread or a child behind, or slows the next call down.
TEST_F(Bridge, LeavesNothingBehind) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);

  scenario({{"actions", {{"status", {{"probe", true}}}}}});
  auto probe = call(kStatus);
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ((*probe)["fds"], json::array({0, 1, 2}));
  EXPECT_EQ((*probe)["sigpipe"], "default");
  EXPECT_EQ((*probe)["blocked"], json::array());
  EXPECT_EQ((*probe)["ppid"], ::getpid());

  const std::size_t fds = standin_rig::open_descriptors();
  const std::size_t threads = standin_rig::threads();
  const json endings[] = {
      {{"data", 1}},
      {{"hang", true}},
      {{"data", 1}, {"grandchild_ms", 60000}, {"grandchild_pids", grandchild_pids()}},
      {{"size", 1048577}},
      {{"signal", SIGKILL}},
      {{"raw", "]"}},
  };
  for (const json& ending : endings) {
    scenario({{"actions", {{"status", ending}}}});
    (void)call(kStatus, {}, quick(200ms));
  }
  EnrollmentPreviews previews;
  scenario({{"actions", {{"status", {{"hang", true}}}}}});
  auto recorded_status = std::make_unique<FileEvents>(dir_, IN_CLOSE_WRITE);
  std::thread raiser([&] {
    (void)recorded_status->wait(1, 60s, record_.filename().native());
    (void)previews.invalidate();
  });
  (void)call(kStatus, {&previews, 0});
  raiser.join();
  recorded_status.reset();  // its descriptor is not the bridge's

  EXPECT_EQ(standin_rig::open_descriptors(), fds);
  EXPECT_EQ(standin_rig::threads(), threads);
  EXPECT_TRUE(standin_rig::no_children());

  scenario({});
  const auto start = Clock::now();
  auto later = call(kStatus);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE((*later).contains("enrolled"));
  // The grandchild holds its call's output for a minute: a call held up by it takes most
  // of that, one that is not takes a start of the stand-in, however loaded the machine.
  EXPECT_LT(Clock::now() - start, 15s) << "not held up by the grandchild of an earlier call";
  ::close(leaky);
}

}  // namespace
