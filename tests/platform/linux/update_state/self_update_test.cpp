// Whether self-update is active, whether a first-run setup is needed, and which status the
// page gets in each case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "halvenor/build_identity.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "temp_tree.hpp"

namespace {

using namespace halvenor::platform::updater::native;
using halvenor::test::TempTree;
using nlohmann::json;

// Checks the decisions that follow from three process facts: the build identity, the APPIMAGE path
// and the data folder. The first tests pass hand-made facts to managed_location, enabled and
// installation::needed, later ones let the code read the real environment. The ReadStatus fixture
// then follows those decisions into read_status_for, which answers with the setup status, no
// status or the stored state. The last test covers copying the setup status under a mutex that can
// be poisoned.
json published_build() {
  return json::parse(R"({"published_at":"2026-11-12T08:46:34Z","publication_timestamp":1794473194,"version":"v"})");
}

// An absent appimage stands for an unset variable and differs from an empty one. The data folder
// goes in as a success here; a test that needs a failed lookup overwrites it afterwards.
ProcessFacts facts(json build, std::optional<std::string> appimage, const std::string& data_home = "/home/u/.local/share") {
  ProcessFacts f;
  f.build = std::move(build);
  f.appimage = std::move(appimage);
  f.data_home = storage::Path(data_home);
  return f;
}

TEST(SelfUpdate, ActiveOnlyForAPublishedBuildAtTheManagedPlace) {
  const std::string managed = "/home/u/.local/share/halvenor/desktop/Halvenor.AppImage";
  struct Case {
    const char* name;
    ProcessFacts facts;
    bool managed_location;
    bool enabled;
    bool setup_needed;
  };
  // A build can lack its publication in two ways, by a missing key or by a null value, and both
  // must count as unpublished.
  json unpublished = published_build();
  unpublished.erase("published_at");
  json published_null = published_build();
  published_null["published_at"] = nullptr;
  // Paths match by component without being resolved: doubled or trailing separators do not matter,
  // but a missing leading slash or an "x/.." does. Setup is needed for a published build whose
  // APPIMAGE is set but names another place. An empty APPIMAGE therefore asks for setup, while an
  // unset one does not.
  const Case cases[] = {
      {"managed", facts(published_build(), managed), true, true, false},
      {"managed, repeated and trailing separators", facts(published_build(), "//home/u//.local/share/halvenor/desktop/Halvenor.AppImage/"), true, true, false},
      {"managed, data home with a trailing separator", facts(published_build(), managed, "/home/u/.local/share/"), true, true, false},
      {"relative spelling", facts(published_build(), "home/u/.local/share/halvenor/desktop/Halvenor.AppImage"), false, false, true},
      {"parent component not resolved", facts(published_build(), "/home/u/.local/share/halvenor/x/../desktop/Halvenor.AppImage"), false, false, true},
      {"other place", facts(published_build(), "/home/u/Downloads/Halvenor.AppImage"), false, false, true},
      {"APPIMAGE empty", facts(published_build(), ""), false, false, true},
      {"APPIMAGE unset", facts(published_build(), std::nullopt), false, false, false},
      {"development build at the managed place", facts(unpublished, managed), true, false, false},
      {"published_at null", facts(published_null, managed), true, false, false},
      {"development build elsewhere", facts(unpublished, "/tmp/Halvenor.AppImage"), false, false, false},
      {"build identity unreadable", facts(json(nullptr), managed), true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(managed_location(c.facts), c.managed_location) << c.name;
    EXPECT_EQ(enabled(c.facts), c.enabled) << c.name;
    EXPECT_EQ(installation::needed(c.facts), c.setup_needed) << c.name;
  }
  ProcessFacts no_home = facts(published_build(), managed);
  // Without a data folder there is no managed place to compare with, so the process cannot be
  // active. The build is still published and APPIMAGE is set, so setup is asked for.
  no_home.data_home = halvenor::util::fail("Cannot locate user application data.");
  EXPECT_FALSE(managed_location(no_home));
  EXPECT_FALSE(enabled(no_home));
  EXPECT_TRUE(installation::needed(no_home));
}

TEST(SelfUpdate, ThisBuildsIdentityIsReadable) {
  const json build = current_build();
  // Must stop the test here, because value() throws on anything but an object.
  ASSERT_TRUE(build.is_object());
  // The identity compiled into this very build, not just any object.
  EXPECT_EQ(build.value("version", ""), std::string(halvenor::build::version));
  EXPECT_EQ(build.value("source_commit", ""), std::string(halvenor::build::source_commit));
  // Parsing and dumping sorts the keys and drops spaces, so this holds only while the compiled-in
  // text is itself compact with its keys in alphabetical order.
  EXPECT_EQ(build.dump(), std::string(halvenor::build::identity_json));
  // A development build carries no publication, so it never updates itself.
  if (!build.contains("published_at")) {
    EXPECT_FALSE(enabled());
  }
}

// Whole seconds are taken downwards, also before 1970; the time stamp has no negative values.
TEST(SelfUpdate, ClockReadingsInWholeSeconds) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Division that truncates towards zero would turn -1 ms into second 0; the expected answer is
  // -1, and -1,001 ms gives -2. The time stamp is unsigned, so every second below zero becomes 0
  // instead of wrapping to a huge number.
  const struct {
    milliseconds since_epoch;
    std::int64_t seconds;
    std::uint64_t timestamp;
  } cases[] = {
      {milliseconds(1'794'473'194'999), 1'794'473'194, 1'794'473'194u},
      {milliseconds(1'000), 1, 1u},
      {milliseconds(999), 0, 0u},
      {milliseconds(0), 0, 0u},
      {milliseconds(-1), -1, 0u},
      {milliseconds(-1'000), -1, 0u},
      {milliseconds(-1'001), -2, 0u},
  };
  for (const auto& c : cases) {
    const auto seconds = unix_seconds(system_clock::time_point(c.since_epoch));
    EXPECT_EQ(seconds, c.seconds) << c.since_epoch.count();
    EXPECT_EQ(timestamp(seconds), c.timestamp) << c.since_epoch.count();
  }
  // Without a reading of its own, the system clock's.
  EXPECT_GT(timestamp(), 1'700'000'000u);
}

// The process's facts come from its own surroundings: the AppImage runtime's variable and the
// user's data folder.
TEST(SelfUpdate, ThisProcessesFactsFollowItsEnvironment) {
  const char* old_appimage = std::getenv("APPIMAGE");
  const char* old_data = std::getenv("XDG_DATA_HOME");
  // The values are copied before the first setenv, which may invalidate the pointers getenv
  // returned. An empty optional remembers that a variable was unset, so that it can be unset
  // again.
  const std::optional<std::string> saved_appimage = old_appimage ? std::optional<std::string>(old_appimage) : std::nullopt;
  const std::optional<std::string> saved_data = old_data ? std::optional<std::string>(old_data) : std::nullopt;

  ::setenv("APPIMAGE", "/somewhere/Halvenor.AppImage", 1);
  ::setenv("XDG_DATA_HOME", "/data/of/u", 1);
  // This local variable hides the helper function of the same name for the rest of the test.
  ProcessFacts facts = this_process();
  EXPECT_EQ(facts.appimage, std::optional<std::string>("/somewhere/Halvenor.AppImage"));
  ASSERT_TRUE(facts.data_home);
  EXPECT_EQ(facts.data_home->string(), "/data/of/u");
  EXPECT_EQ(facts.build, current_build());

  // The one-call forms read the same surroundings: at the managed place only a published build
  // updates itself, and anywhere else only a published build asks for the setup.
  const bool published_build = published(current_build());
  ::setenv("APPIMAGE", "/data/of/u/halvenor/desktop/Halvenor.AppImage", 1);
  // The managed place is derived from XDG_DATA_HOME as set above: "/data/of/u" plus
  // "halvenor/desktop/Halvenor.AppImage".
  EXPECT_TRUE(managed_location());
  // The place is right, so the answer depends on the build alone. The comparison holds for
  // development and published builds alike.
  EXPECT_EQ(enabled(), published_build);
  EXPECT_FALSE(installation::needed());
  ::setenv("APPIMAGE", "/data/of/u/Downloads/Halvenor.AppImage", 1);
  EXPECT_FALSE(managed_location());
  EXPECT_FALSE(enabled());
  EXPECT_EQ(installation::needed(), published_build);

  ::unsetenv("APPIMAGE");
  // The environment is read anew at each call, so the removal shows at once.
  EXPECT_EQ(this_process().appimage, std::nullopt);
  EXPECT_FALSE(installation::needed());

  // APPIMAGE needs no else branch because it was just unset; XDG_DATA_HOME still holds the test's
  // value and does.
  if (saved_appimage) ::setenv("APPIMAGE", saved_appimage->c_str(), 1);
  if (saved_data) ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

// Gives each test its own data folder and a setup reader that counts its calls, so a test can tell
// both which status came back and whether the setup side was consulted at all.
class ReadStatus : public ::testing::Test {
 protected:
  // The image path and the data folder share the temporary root, which makes the process count as
  // active. No image is created there, since the decision compares paths only.
  ProcessFacts managed_facts() const {
    return facts(published_build(), (tree_.root() / "halvenor/desktop/Halvenor.AppImage").string(), tree_.root().string());
  }
  TempTree tree_;
  int setup_reads_ = 0;
  SetupStatusReader setup_ = [this]() -> halvenor::util::Result<std::optional<json>> {
    ++setup_reads_;
    return std::optional<json>(json{{"state", "installing"}, {"latest", "v"}, {"setup", true}});
  };
};

TEST_F(ReadStatus, SetupStatusStandsInWhileSetupIsNeeded) {
  ProcessFacts f = managed_facts();
  // Published but outside the managed place, so setup is needed and the reader's answer is passed
  // on.
  f.appimage = "/elsewhere/Halvenor.AppImage";
  halvenor::util::Result<std::optional<json>> status = read_status_for(f, setup_, 0);
  ASSERT_TRUE(status);
  // Two layers are checked in turn: the Result tells whether reading failed, the optional inside
  // it whether there is a status to show.
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((**status)["setup"], true);
  EXPECT_EQ(setup_reads_, 1);
  // The update data directory is not touched.
  EXPECT_FALSE(std::filesystem::exists(tree_.root() / "halvenor"));
}

TEST_F(ReadStatus, NoStatusWhenSelfUpdateIsNotActive) {
  ProcessFacts f = managed_facts();
  // Unpublished at the managed place: neither active nor in need of setup, so the answer is a
  // success holding nothing.
  f.build.erase("published_at");
  halvenor::util::Result<std::optional<json>> status = read_status_for(f, setup_, 0);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
  f = managed_facts();
  // A published build without APPIMAGE ends the same way for the other reason.
  f.appimage.reset();
  status = read_status_for(f, setup_, 0);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
  // Counts both calls above: the setup reader is not run just to find out that no setup is needed.
  EXPECT_EQ(setup_reads_, 0);
}

TEST_F(ReadStatus, ActiveProcessReadsTheStoredState) {
  halvenor::util::Result<std::optional<json>> status = read_status_for(managed_facts(), setup_, 0);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ(**status, json::parse(R"({"error":null,"latest":"","state":"idle"})"));
  // The test did not create this directory; the read did, closed to group and others.
  EXPECT_EQ(halvenor::test::file_mode(tree_.root() / "halvenor/desktop"), 0700u);

  // A directory that is not private is refused with its own message.
  ::chmod((tree_.root() / "halvenor/desktop").c_str(), 0750);
  // The same facts succeeded a moment ago, so the 0750 mode alone causes the refusal.
  status = read_status_for(managed_facts(), setup_, 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Update data must be private to this account.");
}

TEST(SetupStatusCopy, PoisonedMutexIsAMessage) {
  halvenor::util::PoisonableMutex mutex;
  std::optional<json> value = json{{"state", "idle"}};
  halvenor::util::Result<std::optional<json>> copy = copy_setup_status(mutex, value);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, value);
  // An absent status is copied as a success with nothing in it, distinct from the failure below.
  EXPECT_FALSE(copy_setup_status(mutex, std::nullopt).value().has_value());
  mutex.poison();
  // The value itself is intact; the poisoned mutex is enough to turn the copy into a message.
  halvenor::util::Result<std::optional<json>> poisoned = copy_setup_status(mutex, value);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), setup_status_message);
}

}  // namespace
