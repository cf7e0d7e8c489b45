// The state file: its exact written form, the tolerant but strict reader, and what a failed
// read or write leaves on disk.
#include <gtest/gtest.h>

#include "platform/linux/update_state/update_state.hpp"
#include "release_fixture.hpp"
#include "temp_tree.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using halvenor::test::file_text;
using halvenor::test::put_file;
using halvenor::test::ReleaseFixture;
using halvenor::test::TempTree;
using nlohmann::json;

// Takes sample states through encode and decode in memory, then through save, load, set and
// active_status in a temporary directory. The StateFile tests fix the exact text and what the
// reader accepts; the StateDirectory tests add permissions, links, size and repair of interrupted
// runs. Expected results are mostly built by changing busy_state, so a field added to State should
// be filled in there too. Refusals are told apart by message: one for a file that cannot be read
// as JSON, another for JSON that is not a valid state.
release::Release sample_release(const std::string& version = "2026.11.12+6ec31af") {
  ReleaseFixture f;
  f.version = version;
  return release::Release{version, f.build(), release::appimage_filename(version), f.sha256, "bWV0YQ==", "c2ln", "aW1n"};
}

// Fills every field except failed_swap, without regard to whether a real run would combine them,
// so that a lost field shows up in comparisons. total_bytes is the largest 64-bit value, which a
// signed integer or a double could not hold exactly.
State busy_state() {
  State s;
  s.state = "downloading";
  s.latest = "2026.11.12+6ec31af";
  s.error = "Something failed.";
  s.attempted_at = 1794473194;
  s.check_health.unreachable_since = 1794400000;
  s.downloaded_bytes = 5;
  s.total_bytes = 18446744073709551615ull;
  s.pending = Pending{sample_release(), sample_release("2026.11.01+1111111"), true, true};
  return s;
}

TEST(StateFile, WritesEveryKeyInDeclaredOrder) {
  halvenor::util::Result<std::string> empty = encode(State{});
  ASSERT_TRUE(empty);
  // The empty state name is stored as it is; "idle" appears only in the public status.
  EXPECT_EQ(*empty,
            R"({"state":"","latest":"","error":null,"attempted_at":null,"check_health":{"unreachable_since":null},)"
            R"("downloaded_bytes":null,"total_bytes":null,"pending":null})");

  halvenor::util::Result<std::string> full = encode(busy_state());
  ASSERT_TRUE(full);
  const std::string& text = *full;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Text is compared because parsed JSON would not reveal the key order.
  EXPECT_EQ(text.rfind(R"({"state":"downloading","latest":"2026.11.12+6ec31af","error":"Something failed.",)"
                       R"("attempted_at":1794473194,"check_health":{"unreachable_since":1794400000},)"
                       R"("downloaded_bytes":5,"total_bytes":18446744073709551615,"pending":{"release":{"version":)",
                       0),
            0u);
  const std::size_t previous = text.find(R"("previous":{"version":"2026.11.01+1111111","build":{"built_at":)");
  ASSERT_NE(previous, std::string::npos);
  // The first "filename" belongs to the release, so it has to come before "previous" begins.
  EXPECT_LT(text.find(R"("filename":)"), previous);
  EXPECT_TRUE(text.ends_with(R"("reopen_window":true,"manual":true}})")) << text;
  // These two searches prove compact output only because no sample text contains a colon or comma
  // followed by a space.
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find(", "), std::string::npos);
}

TEST(StateFile, ReadsBackWhatItWrites) {
  for (const State& state : {State{}, busy_state()}) {
    halvenor::util::Result<std::string> text = encode(state);
    ASSERT_TRUE(text);
    halvenor::util::Result<State> back = decode(json::parse(*text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, state);
  }
}

TEST(StateFile, ReaderToleratesWhatNothingWritesButStaysTyped) {
  const std::string release = encode(busy_state()).value();
  const json stored = json::parse(release);
  // Parsing and dumping sorts the keys, so the release pasted into the rows below no longer has
  // the written order, and the reader must accept it anyway.
  const std::string r = stored["pending"]["release"].dump();
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // An array is read by position in declared order, and missing trailing fields keep their
  // defaults. With duplicate keys the JSON parser itself keeps the later one. The number
  // 18446744073709551616 is one above the 64-bit maximum, so the parser makes it a double and the
  // reader refuses it, while -0 is an integer equal to zero and passes.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"unknown keys at every level", R"({"foo":1,"check_health":{"bar":2,"unreachable_since":3},"pending":{"release":)" + r +
                                          R"(,"previous":)" + r + R"(,"reopen_window":false,"baz":[]}})", true},
      {"state twice keeps the later", R"({"state":"idle","state":"checking"})", true},
      {"array form", R"(["checking","v",null,7,[9],1,2])", true},
      {"array form with pending", R"(["installing","v",null,null,{},null,null,[)" + r + "," + r + ",true]]", true},
      {"negative zero", R"({"attempted_at":-0})", true},
      {"array form too long", R"(["","",null,null,{},null,null,null,1])", false},
      {"not an object", "5", false},
      {"state null", R"({"state":null})", false},
      {"latest a number", R"({"latest":1})", false},
      {"error not text", R"({"error":false})", false},
      {"attempted_at negative", R"({"attempted_at":-1})", false},
      {"attempted_at fractional", R"({"attempted_at":1.5})", false},
      {"attempted_at past 64 bits", R"({"attempted_at":18446744073709551616})", false},
      {"downloaded_bytes text", R"({"downloaded_bytes":"5"})", false},
      {"check_health null", R"({"check_health":null})", false},
      {"unreachable_since negative", R"({"check_health":{"unreachable_since":-5}})", false},
      {"pending without reopen_window", R"({"pending":{"release":)" + r + R"(,"previous":)" + r + "}}", false},
      {"pending without previous", R"({"pending":{"release":)" + r + R"(,"reopen_window":true}})", false},
      {"manual null", R"({"pending":{"release":)" + r + R"(,"previous":)" + r + R"(,"reopen_window":true,"manual":null}})", false},
      {"release missing a key", R"({"pending":{"release":{"version":"v"},"previous":)" + r + R"(,"reopen_window":true}})", false},
      {"pending an empty array", R"({"pending":[]})", false},
  };
  for (const Case& c : cases) {
    halvenor::util::Result<State> state = decode(json::parse(c.text));
    EXPECT_EQ(state.ok(), c.accepted) << c.name;
    // A row refused by mistake has already failed above, so its message is not compared.
    if (!state.ok() && !c.accepted) {
      EXPECT_EQ(state.error(), invalid_state_message) << c.name;
    }
  }
  State later = decode(json::parse(R"({"state":"idle","state":"checking"})")).value();
  EXPECT_EQ(later.state, "checking");
  State array = decode(json::parse(R"(["checking","v",null,7,[9],1,2])")).value();
  // The nested [9] is read by position too, which puts 9 in the first field of check_health. The
  // array ends before the pending position, so pending stays empty.
  EXPECT_EQ(array.check_health.unreachable_since, 9u);
  EXPECT_EQ(array.total_bytes, 2u);
  EXPECT_FALSE(array.pending);
  State pending = decode(json::parse(R"({"pending":{"release":)" + r + R"(,"previous":)" + r + R"(,"reopen_window":true}})")).value();
  ASSERT_TRUE(pending.pending);
  // manual may be left out and is then false, unlike reopen_window, whose absence refuses the
  // file.
  EXPECT_FALSE(pending.pending->manual);
}

// The record of a swap that failed after the window stepped aside comes last and only when
// there is one, so files without it keep their form; one that is not well formed is dropped,
// never a reason to refuse the whole file.
TEST(StateFile, TheRecordOfAFailedSwapIsOptionalAndNeverFailsTheFile) {
  State failed = busy_state();
  failed.failed_swap = FailedSwap{"ab12", "64769:1234:200000:1:2:3:4", "Cannot save update state."};
  const std::string text = encode(failed).value();
  EXPECT_TRUE(text.ends_with(
      R"("manual":true},"failed_swap":{"release":"ab12","image":"64769:1234:200000:1:2:3:4","error":"Cannot save update state."}})"))
      << text;
  EXPECT_EQ(decode(json::parse(text)).value(), failed);

  const json without = json::parse(encode(busy_state()).value());
  // A number, a null, a record without its error and one whose image is not text: each spoils only
  // the record.
  for (const json& odd : {json(5), json(nullptr), json::object({{"release", "ab12"}, {"image", "x"}}),
                          json::object({{"release", "ab12"}, {"image", 7}, {"error", "e"}})}) {
    json stored = without;
    stored["failed_swap"] = odd;
    halvenor::util::Result<State> state = decode(stored);
    ASSERT_TRUE(state) << odd.dump();
    // Equality with busy_state shows both that the odd record is gone and that no other field
    // suffered.
    EXPECT_EQ(*state, busy_state()) << odd.dump();
  }
}

// Gives each test a directory of its own and the path of the one state file that load and save use
// in it.
class StateDirectory : public ::testing::Test {
 protected:
  Path dir() const { return tree_.root(); }
  Path file() const { return tree_.root() / "desktop-update.json"; }
  TempTree tree_;
};

TEST_F(StateDirectory, LoadGivesDefaultsWithoutFileAndRefusesBadFiles) {
  halvenor::util::Result<State> absent = load(dir());
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, State{});

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string_view message;
  };
  // The oversized row is well-formed JSON of 65,549 bytes, 65,536 of them filler, so its size
  // alone is the reason for refusal. Likewise "{}" would be accepted but for its group-writable
  // mode. The last row gets past the JSON parser and fails in decode, hence the other message.
  const Case cases[] = {
      {"not JSON", "{\"state\":", 0600, read_state_message},
      {"empty", "", 0600, read_state_message},
      {"group-writable", "{}", 0620, read_state_message},
      {"oversized", "{\"latest\":\"" + std::string(65'536, 'x') + "\"}", 0600, read_state_message},
      {"wrong type", "{\"state\":null}", 0600, invalid_state_message},
  };
  for (const Case& c : cases) {
    put_file(file(), c.content, c.mode);
    halvenor::util::Result<State> state = load(dir());
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error(), c.message) << c.name;
    // A refused file keeps its bytes; load neither repairs nor removes it.
    EXPECT_EQ(file_text(file()), c.content) << c.name;
  }

  // A valid state reached through a second hard link or a symbolic link is not read.
  const std::string valid = encode(busy_state()).value();
  put_file(file(), valid);
  // The content and the path stay the same; only the link count rises to two.
  std::filesystem::create_hard_link(file(), tree_.root() / "second-name");
  halvenor::util::Result<State> linked = load(dir());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), read_state_message);
  // Removing the first name leaves the target with a single link again, so the next refusal can
  // come only from the symbolic link.
  std::filesystem::remove(file());
  std::filesystem::create_symlink(tree_.root() / "second-name", file());
  halvenor::util::Result<State> symlinked = load(dir());
  ASSERT_FALSE(symlinked);
  EXPECT_EQ(symlinked.error(), read_state_message);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

TEST_F(StateDirectory, SaveIsPrivateAndAFailedEncodingKeepsThePreviousFile) {
  ASSERT_TRUE(save(dir(), busy_state()));
  EXPECT_EQ(halvenor::test::file_mode(file()), 0600u);
  EXPECT_EQ(load(dir()).value(), busy_state());
  const std::string before = file_text(file());

  State bad = busy_state();
  // These bytes are not valid UTF-8, which the JSON writer refuses, so the save fails before the
  // stored file is replaced.
  bad.latest = "\xff\xfe";
  halvenor::util::Status status = save(dir(), bad);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), encode_state_message);
  EXPECT_EQ(file_text(file()), before);
  EXPECT_EQ(halvenor::test::temp_files_in(dir()), 0);
}

TEST_F(StateDirectory, SetClearsTheStepDetailsAndKeepsTheRest) {
  State state = busy_state();
  // set changes the object and saves it in one call, so the file and the object must agree
  // afterwards.
  ASSERT_TRUE(state.set(dir(), state_available));
  State stored = load(dir()).value();
  EXPECT_EQ(stored, state);
  EXPECT_EQ(stored.state, "available");
  EXPECT_FALSE(stored.error);
  EXPECT_FALSE(stored.downloaded_bytes);
  EXPECT_FALSE(stored.total_bytes);
  EXPECT_EQ(stored.latest, busy_state().latest);
  EXPECT_EQ(stored.attempted_at, busy_state().attempted_at);
  EXPECT_EQ(stored.check_health, busy_state().check_health);
  EXPECT_EQ(stored.pending, busy_state().pending);
  // Cleared fields are still written, as null, so the file keeps its full set of keys.
  EXPECT_NE(file_text(file()).find(R"("downloaded_bytes":null,"total_bytes":null)"), std::string::npos);
}

TEST_F(StateDirectory, FreeLockRepairsOnlyInterruptedRuns) {
  struct Case {
    std::string state;
    bool with_pending;
    bool repaired;
  };
  // An "installing" state with a pending update is left alone because a later run can resume it;
  // without one there is nothing to resume and it becomes an error. "restarting" is not treated as
  // interrupted.
  const Case cases[] = {
      {"checking", false, true},   {"downloading", false, true}, {"installing", false, true},
      {"installing", true, false}, {"restarting", false, false}, {"available", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    State state = busy_state();
    state.state = c.state;
    // busy_state carries an error text, which would otherwise remain in the rows that expect no
    // repair.
    state.error.reset();
    if (!c.with_pending) state.pending.reset();
    ASSERT_TRUE(save(dir(), state));
    const std::string before = file_text(file());

    // Nothing here holds a lock, so a state that claims work in progress must come from a run that
    // has ended. Asking for the status then also rewrites the file.
    halvenor::util::Result<json> status = active_status(dir(), 1794473194);
    ASSERT_TRUE(status) << status.error();
    if (c.repaired) {
      EXPECT_EQ((*status)["state"], "error") << c.state;
      EXPECT_EQ((*status)["error"], interrupted_message) << c.state;
      State stored = load(dir()).value();
      EXPECT_EQ(stored.state, "error");
      EXPECT_EQ(stored.error, std::string(interrupted_message));
      EXPECT_FALSE(stored.downloaded_bytes);
      EXPECT_EQ(stored.latest, state.latest);
    } else {
      // An empty name is shown as "idle", but the file is compared byte for byte, so the shown
      // name must not be written back.
      EXPECT_EQ((*status)["state"], c.state.empty() ? "idle" : c.state) << c.state;
      EXPECT_EQ(file_text(file()), before) << c.state;
    }
  }
}

TEST_F(StateDirectory, UnreadableStateIsAMessageAndStaysAsItWas) {
  // Valid JSON in the array form, but its first position is the state name and must be text. The
  // failure therefore comes from decode, and no repair is attempted on a state that could not be
  // read.
  put_file(file(), "[1]");
  halvenor::util::Result<json> status = active_status(dir(), 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), invalid_state_message);
  EXPECT_EQ(file_text(file()), "[1]");
}

}  // namespace
