/*
 * Collects the events a Progress object sends to a callback and, where it is given a directory,
 * the lines it adds to desktop.log. Construction opens the "waiting" stage, a later stage() closes
 * the open one as complete, and destruction closes whatever is still open as failed. For that
 * reason each object lives in an inner block, with the assertions on its full output placed after
 * it.
 */
#include "activity_log/removal_progress.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace halvenor;
using nlohmann::json;

namespace {

std::vector<std::string> describe(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"].get<std::string>() + ":" + e["stage"].get<std::string>());
  return out;
}

}  // namespace

TEST(RemovalProgress, StagesReachThePageAndTheLogInOrder) {
  TempDir dir;
  std::vector<json> sent;
  {
    removal_progress::Progress progress(dir.path(), [&](const json& e) { sent.push_back(e); });
    progress.stage("locks");
  }  // dropped with "locks" open
  EXPECT_EQ(describe(sent), (std::vector<std::string>{"start:waiting", "complete:waiting", "start:locks", "failed:locks"}));
  for (const auto& e : sent) {
    EXPECT_TRUE(e["elapsed_ms"].is_number_unsigned());
    const bool start = e["event"] == "start";
    // A start event carries event, stage and elapsed_ms; an ending event adds ms, which makes
    // four.
    EXPECT_EQ(e.size(), start ? 3u : 4u) << e.dump();
    if (!start) {
      EXPECT_TRUE(e["ms"].is_number_unsigned());
    }
  }
  const auto lines = read_lines(dir.path() / "desktop.log");
  ASSERT_EQ(lines.size(), sent.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    json line = json::parse(lines[i]);
    EXPECT_EQ(line["action"], "desktop.trash.progress");
    // A log line is the sent event plus these three fields, so with them gone both timings must
    // match exactly, not merely be close.
    line.erase("action");
    line.erase("at");
    line.erase("version");
    EXPECT_EQ(line, sent[i]);
  }
}

TEST(RemovalProgress, StageEndsOnce) {
  std::vector<json> sent;
  {
    removal_progress::Progress progress(std::nullopt, [&](const json& e) { sent.push_back(e); });
    progress.finish(true);
    // No stage is open by now, so this sends nothing, and stage("locks") below does not end
    // "waiting" a second time.
    progress.finish(false);
    progress.stage("locks");
    progress.finish(true);
  }
  EXPECT_EQ(describe(sent), (std::vector<std::string>{"start:waiting", "complete:waiting", "start:locks", "complete:locks"}));
}

TEST(RemovalProgress, DroppedWhileWaitingReportsFailure) {
  std::vector<json> sent;
  { removal_progress::Progress progress(std::nullopt, [&](const json& e) { sent.push_back(e); }); }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["event"], "failed");
  EXPECT_EQ(sent[1]["stage"], "waiting");
  EXPECT_TRUE(sent[1].contains("ms"));
}

TEST(RemovalProgress, ThrowingChannelStillLogsAndNeverEscapes) {
  TempDir dir;
  {
    removal_progress::Progress progress(dir.path(), [](const json&) { throw std::runtime_error("closed"); });
    progress.stage("locks");
  }
  // A start and an end for each of "waiting" and "locks" make four lines.
  EXPECT_EQ(read_lines(dir.path() / "desktop.log").size(), 4u);
}

TEST(RemovalProgress, WithNeitherLogNorChannelNothingIsWrittenAnywhere) {
  EmptySurroundings around;
  {
    removal_progress::Progress quiet(std::nullopt, nullptr);
    quiet.stage("locks");
    quiet.finish(false);
  }
  EXPECT_EQ(around.written(), std::vector<std::string>{});
}
