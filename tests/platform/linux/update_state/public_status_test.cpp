// The public update status: what the page sees of the stored state at a given time.
#include <gtest/gtest.h>

#include "platform/linux/update_state/update_state.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using nlohmann::json;

// Builds State values by hand, passes them with a chosen clock reading to public_status, and
// compares the JSON that comes back. The tests cover the default state, then the state names that
// carry byte counts, then the conditions for warning_deferred. The time is an argument, so results
// do not depend on the system clock and nothing is read from disk.
constexpr std::int64_t now = 1794473194;

TEST(PublicStatus, DefaultStateIsIdle) {
  EXPECT_EQ(State{}.public_status(now), json::parse(R"({"error":null,"latest":"","state":"idle"})"));
  // Parsed values compare equal whatever the key order, so the dumped text is compared as well:
  // sorted keys and no spaces.
  EXPECT_EQ(State{}.public_status(now).dump(), R"({"error":null,"latest":"","state":"idle"})");
}

TEST(PublicStatus, ByteCountsOnlyWhileDownloading) {
  State state;
  state.latest = "2026.11.12+6ec31af";
  state.downloaded_bytes = 5;
  struct Case {
    std::string name;
    json expected;
  };
  const Case cases[] = {
      {"downloading", json::parse(R"({"downloaded_bytes":5,"error":null,"latest":"2026.11.12+6ec31af","state":"downloading","total_bytes":null})")},
      {"installing", json::parse(R"({"error":null,"latest":"2026.11.12+6ec31af","state":"installing"})")},
      {"", json::parse(R"({"error":null,"latest":"2026.11.12+6ec31af","state":"idle"})")},
      {"Downloading", json::parse(R"({"error":null,"latest":"2026.11.12+6ec31af","state":"Downloading"})")},
  };
  for (const Case& c : cases) {
    // downloaded_bytes stays 5 in every row, so only the name can hide it. The match is
    // case-sensitive: "Downloading" gets no counts.
    state.state = c.name;
    EXPECT_EQ(state.public_status(now), c.expected) << c.name;
  }
}

TEST(PublicStatus, WarningDeferredWhileTheServerIsRecentlyUnreachable) {
  struct Case {
    const char* name;
    std::string state;
    std::string error;
    std::optional<std::uint64_t> since;
    std::int64_t at;
    bool warning;
  };
  const std::string unreachable(unreachable_message);
  // An age of 86,400 seconds still defers the warning, 86,401 does not. A since of 0 is a real
  // time: read at 86,401 it is too old, whereas an unknown since defers.
  const Case cases[] = {
      {"exactly a day", "error", unreachable, now - 86'400, now, true},
      {"a day and a second", "error", unreachable, now - 86'401, now, false},
      {"just now", "error", unreachable, now, now, true},
      {"in the future", "error", unreachable, now + 1000, now, true},
      {"since unknown", "error", unreachable, std::nullopt, now, true},
      {"clock before 1970", "error", unreachable, 5, -1, true},
      {"clock at 1970", "error", unreachable, 0, 86'401, false},
      {"another error", "error", "Cannot save update state.", now, now, false},
      {"error text with a different state", "idle", unreachable, now, now, false},
      {"downloading with the text", "downloading", unreachable, now, now, false},
  };
  for (const Case& c : cases) {
    State state;
    state.state = c.state;
    state.error = c.error;
    state.check_health.unreachable_since = c.since;
    json status = state.public_status(c.at);
    if (c.warning) {
      // A missing key yields null here, which differs from true, so the row fails instead of
      // throwing.
      EXPECT_EQ(status.value("warning_deferred", json()), json(true)) << c.name;
    } else {
      EXPECT_FALSE(status.contains("warning_deferred")) << c.name;
    }
    EXPECT_EQ(status["error"], c.error) << c.name;
  }
}

}  // namespace
