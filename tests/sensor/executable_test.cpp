// Finding, checking and staging the sensor executable, against copies of the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "halvenor/build_identity.hpp"
#include "sensor/executable.hpp"
#include "standin_rig.hpp"

namespace {

using namespace halvenor::sensor;
using namespace std::chrono_literals;
using nlohmann::json;
using standin_rig::read_text;
using standin_rig::write_text;
namespace fs = std::filesystem;

const std::string kVersion(halvenor::build::version);
// The one sentence that stable_binary gives for every failed build check, whether the sensor is
// another build, answers badly or is absent.
const std::string kMismatch = "The bundled sensor does not match Halvenor " + kVersion + ". Reinstall this app.";

// Uses lstat, so a symbolic link is described itself and not the file it points to.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

class Executable : public standin_rig::StandInTest {
 protected:
  // The base class must be set up first, because dir_ comes from it. The umask makes new
  // directories 0755 whatever the caller's setting; with a looser one they could be
  // group-writable, and tests would meet the privacy refusal where they expect another result.
  void SetUp() override {
    StandInTest::SetUp();
    ::umask(022);
    app_ = dir_ / "app";
    fs::create_directories(app_);
    shipped_ = app_ / "halvenor";
    fs::copy_file(standin_rig::kStandIn, shipped_);
    // Only the paths are set here. Neither directory is created, so each test starts without an
    // installation and arranges its own.
    sensor_dir_ = dir_ / "data" / "halvenor";
    bin_ = sensor_dir_ / "bin";
  }
  // Stages the shipped copy into this test's own data directory, expecting the version this
  // program was built with.
  StablePlan plan() const { return {shipped_, sensor_dir_, kVersion, {}}; }

  fs::path app_, shipped_, sensor_dir_, bin_;
};

TEST_F(Executable, ShippedSensorIsFoundBesideTheConsole) {
  // This link plays the part of /proc/self/exe. Its target halvenor-desktop is never created, so
  // the lookup has to work from the link's text: app/halvenor-desktop gives the folder app, and
  // from there app/halvenor.
  const fs::path link = dir_ / "exe";
  fs::create_symlink(app_ / "halvenor-desktop", link);
  auto found = find_bundled_binary(link);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, app_ / "halvenor");

  fs::remove(shipped_);
  EXPECT_EQ(*find_bundled_binary(link), app_ / "halvenor-sensor") << "whether or not it exists";

  // A dangling link named "halvenor" is still chosen, and then refused as a link.
  fs::create_symlink(app_ / "gone", app_ / "halvenor");
  // The link's target does not exist, so a check that followed links would miss it and choose
  // halvenor-sensor instead.
  EXPECT_EQ(*find_bundled_binary(link), app_ / "halvenor");
  auto refused = stable_binary({app_ / "halvenor", sensor_dir_, kVersion, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSymlinkRefused);

  auto no_link = find_bundled_binary(dir_ / "no-such-link");
  ASSERT_FALSE(no_link.ok());
  EXPECT_EQ(no_link.error(), "no /proc/self/exe available. Is /proc mounted?");
  // A relative target without a directory part leaves no folder to search, which is a different
  // error from a link that cannot be read.
  fs::create_symlink("halvenor-desktop", dir_ / "bare");
  auto bare = find_bundled_binary(dir_ / "bare");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "Cannot locate the application directory.");

  EXPECT_EQ(bundled_binary(), find_bundled_binary().value());
}

// Both names receive the same bytes. Later steps compare inode and modification time with the
// first run to tell an untouched copy from a rewritten one.
TEST_F(Executable, StagesTwoPrivateCopiesAndRewritesOnlyWhatDiffers) {
  auto first = stable_binary(plan());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (bin_ / "halvenor").string());
  const std::string shipped = read_text(shipped_);
  for (const char* name : {"halvenor", "halvenor-sensor"}) {
    EXPECT_EQ(read_text(bin_ / name), shipped) << name;
    // The mask drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky, so none of those may be set either.
    EXPECT_EQ(stat_of(bin_ / name).st_mode & 07777, 0700u) << name;
  }
  EXPECT_EQ(stat_of(bin_).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(sensor_dir_).st_mode & 07777, 0700u);
  EXPECT_EQ(sensor_version(*first), kVersion);

  // Unchanged: nothing is written.
  const struct stat a = stat_of(bin_ / "halvenor"), b = stat_of(bin_ / "halvenor-sensor");
  ASSERT_TRUE(stable_binary(plan()).ok());
  for (auto [name, before] : {std::pair{"halvenor", a}, std::pair{"halvenor-sensor", b}}) {
    const struct stat now = stat_of(bin_ / name);
    // A new inode would show a copy replaced by another file, and a changed time one rewritten in
    // place, so both are compared.
    EXPECT_EQ(now.st_ino, before.st_ino) << name;
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << name;
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec) << name;
  }

  // Only the second copy differs: only it is replaced.
  write_text(bin_ / "halvenor-sensor", "tampered");
  ASSERT_TRUE(stable_binary(plan()).ok());
  // The inode from the first run shows that repairing the second copy left the first one alone.
  EXPECT_EQ(stat_of(bin_ / "halvenor").st_ino, a.st_ino);
  EXPECT_EQ(read_text(bin_ / "halvenor-sensor"), shipped);

  // Equal bytes that someone else could have changed are replaced too.
  ::chmod((bin_ / "halvenor").c_str(), 0777);
  // The contents still match here, so the mode alone has to trigger the replacement.
  ASSERT_TRUE(stable_binary(plan()).ok());
  EXPECT_EQ(stat_of(bin_ / "halvenor").st_mode & 07777, 0700u);
  EXPECT_EQ(read_text(bin_ / "halvenor"), shipped);
}

// Each case puts one fault into an otherwise ordinary tree. The links lead to an empty directory
// or to the shipped file, so following one would look like a working installation.
TEST_F(Executable, RefusesLinksAndDirectoriesOthersCouldWrite) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view message;
  };
  const Case cases[] = {
      {"sensor directory is a link", [&] { fs::create_directories(sensor_dir_.parent_path());
                                            fs::create_directory_symlink(elsewhere, sensor_dir_); },
       kSymlinkRefused},
      {"copy directory is a link", [&] { fs::create_directories(sensor_dir_);
                                         fs::create_directory_symlink(elsewhere, bin_); },
       kSymlinkRefused},
      {"a copy is a link", [&] { fs::create_directories(bin_);
                                 fs::create_symlink(shipped_, bin_ / "halvenor-sensor"); },
       kSymlinkRefused},
      {"copy directory writable by others", [&] { fs::create_directories(bin_);
                                                  ::chmod(bin_.c_str(), 0777); },
       kDirectoryNotPrivate},
      {"sensor directory writable by its group", [&] { fs::create_directories(bin_);
                                                        ::chmod(sensor_dir_.c_str(), 0770); },
       kDirectoryNotPrivate},
  };
  for (const Case& c : cases) {
    // Removes the previous case's tree. remove_all deletes a link and not what it points to, so
    // elsewhere survives from case to case.
    fs::remove_all(dir_ / "data");
    c.arrange();
    auto r = stable_binary(plan());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    // Nothing may have been written through a link before the refusal.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
  }

  // A file in the way: the system's own text for the creation that failed.
  const struct {
    fs::path file;
    const char* message;
  } blocked_cases[] = {
      {bin_, "Cannot create the sensor installation directory: File exists (os error 17)"},
      {sensor_dir_, "Cannot create the sensor installation directory: Not a directory (os error 20)"},
  };
  for (const auto& c : blocked_cases) {
    fs::remove_all(dir_ / "data");
    // Creates only what lies above the blocking file: data/halvenor for the first case, data for
    // the second.
    fs::create_directories(c.file.parent_path());
    write_text(c.file, "a file where the directory belongs");
    auto blocked = stable_binary(plan());
    ASSERT_FALSE(blocked.ok()) << c.file;
    EXPECT_EQ(blocked.error(), c.message) << c.file;
  }
}

// An existing temporary file is neither overwritten nor reused: the first attempt fails on it but
// removes it, so the second one succeeds.
TEST_F(Executable, LeftoverTemporaryFileFailsOnceAndIsCleared) {
  fs::create_directories(bin_);
  ::chmod(sensor_dir_.c_str(), 0700);
  ::chmod(bin_.c_str(), 0700);
  // Must match the name that staging builds, which contains the process number: process 4321 would
  // use .halvenor-4321.tmp. With another name the two would not collide and the first attempt
  // would succeed.
  const fs::path temp = bin_ / (".halvenor-" + std::to_string(::getpid()) + ".tmp");
  write_text(temp, "left behind");
  auto first = stable_binary(plan());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(stable_binary(plan()).ok());

  // Staging is called directly, because stable_binary checks the build first and reports a missing
  // file as a mismatch.
  auto missing = stage_binary(app_ / "absent", bin_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Bundled sensor is missing. Build the Python sidecar before building the desktop app.");
}

TEST_F(Executable, BuildCheckRefusesAnyOtherBuild) {
  const std::string commit(halvenor::build::source_commit);
  json identity = json::parse(halvenor::build::identity_json);
  json other_commit = identity;
  // Forty equal letters, chosen to differ from the real commit's first character, so the short
  // commit inside the version cannot match.
  other_commit["source_commit"] = std::string(40, commit[0] == 'a' ? 'b' : 'a');
  json published_without_stamp = identity;
  // A publication date without its matching timestamp makes the identity invalid in itself,
  // although version and commit are still right.
  published_without_stamp["published_at"] = "2026-11-12T00:00:00Z";
  published_without_stamp.erase("publication_timestamp");
  json other_version = identity;
  // Keeps the real short commit as the suffix, so version and commit agree with each other and
  // only the comparison with the expected version can refuse it.
  other_version["version"] = "2020.01.01+" + commit.substr(0, 7);

  struct Case {
    const char* name;
    json build_info;  // the scenario behaviour of "build-info"
  };
  const Case cases[] = {
      {"another version", {{"raw", other_version.dump()}}},
      {"commit not matching the version", {{"raw", other_commit.dump()}}},
      {"not a valid identity", {{"raw", published_without_stamp.dump()}}},
      {"a number", {{"raw", "42"}}},
      {"not JSON", {{"raw", "{"}}},
      {"non-zero exit", {{"exit", 1}}},
      {"too large", {{"raw", std::string(16385, ' ') }}},
  };
  for (const Case& c : cases) {
    scenario({{"commands", {{"build-info", c.build_info}}}});
    auto r = stable_binary(plan());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), kMismatch) << c.name;
    // The check comes before any directory is made or file copied, so a refused sensor leaves no
    // trace.
    EXPECT_FALSE(fs::exists(bin_)) << c.name << ": nothing staged";
  }
  // sensor_build returns whatever JSON the child printed, even a bare number; judging it is left
  // to the version check. Leading blanks are valid JSON white space, so the padded reply below
  // parses as an empty object.
  scenario({{"commands", {{"build-info", {{"raw", "42"}}}}}});
  EXPECT_EQ(sensor_build(shipped_), json(42));
  scenario({{"commands", {{"build-info", {{"raw", std::string(16300, ' ') + "{}"}}}}}});
  EXPECT_EQ(sensor_build(shipped_), json::object()) << "16,384 bytes are still read";

  scenario({});
  EXPECT_EQ(sensor_build(shipped_), identity);
  EXPECT_TRUE(require_sensor_version(shipped_, kVersion).ok());
  fs::remove(shipped_);
  auto gone = stable_binary(plan());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), kMismatch);
  // This test program's own folder holds no sensor at all.
  auto own = stable_binary();
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), kMismatch);
}

TEST_F(Executable, SensorChecksGiveUpAtTheirTimeLimit) {
  scenario({{"commands", {{"build-info", {{"hang", true}}}, {"version", {{"hang", true}}}}}});
  const auto start = std::chrono::steady_clock::now();
  // The braces hold the time limit and the output limit in bytes. A check that runs out of time
  // reports a null value here and an empty optional below, not an error text.
  EXPECT_TRUE(sensor_build(shipped_, {200ms, 16384}).is_null());
  EXPECT_FALSE(sensor_version(shipped_, {200ms, 4096}).has_value());
  // Two 200 ms limits, where checks that missed them would wait for the hang or the shipped
  // minute: 20 s is far above the former on a loaded machine and far below the latter.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A child stopped at its limit must also be reaped, or it would remain as a zombie.
  EXPECT_TRUE(standin_rig::no_children());
}

// Only the first line counts, so an empty one gives no version even if a number follows. Its last
// word must look like a version: "2.0 beta" ends in beta and is refused. A carriage return is
// dropped, a Unicode space separates words, and invalid UTF-8 rejects the output.
TEST_F(Executable, VersionIsTheLastWordOfTheFirstLine) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"sensor 2026.11.12+6ec31af\nbuilt yesterday\n", "2026.11.12+6ec31af"},
      {"v2.0", "v2.0"},
      {"halvenor 1.4.0\r\n", "1.4.0"},
      {"2.0 beta\n", std::nullopt},
      {"", std::nullopt},
      {"\n1.0\n", std::nullopt},
      {"halvenor \xFF" "1.0\n", std::nullopt},
      {"halvenor\xE2\x80\x83" "3.1\n", "3.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(version_from_output(c.output), c.version) << c.output;

  scenario({{"commands", {{"version", {{"raw", "sensor v2.0\nnext\n"}}}}}});
  EXPECT_EQ(sensor_version(shipped_), "v2.0");
  // A failed exit leaves no version.
  scenario({{"commands", {{"version", {{"exit", 2}}}}}});
  EXPECT_EQ(sensor_version(shipped_), std::nullopt);
}

// An absolute XDG_DATA_HOME wins, a relative one is ignored in favour of HOME, and an empty HOME
// falls back to the user database. The variables belong to the whole process, so they are put back
// at the end.
TEST_F(Executable, DataDirectoryFollowsTheEnvironment) {
  const std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(*sensor_directory(), fs::path("/home/someone/.local/share/halvenor"));
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(*sensor_directory(), fs::path("/xdg/data/halvenor"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  auto from_passwd = data_directory();
  ASSERT_TRUE(from_passwd.ok());
  // The home directory found this way depends on the machine, so only the last component can be
  // checked.
  EXPECT_EQ(from_passwd->filename(), "share");
  ::setenv("HOME", saved_home.c_str(), 1);
  // An empty saved value leaves the variable unset, as the test has just made it.
  if (!saved_xdg.empty()) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
