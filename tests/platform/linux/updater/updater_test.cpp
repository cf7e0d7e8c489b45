// The updater's entry points in a build that is not published: the flags that need no
// installation, the run mode, and the page's update actions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "halvenor/build_identity.hpp"
#include "platform/linux/updater/setup_status.hpp"
#include "platform/linux/updater/updater.hpp"
#include "platform/linux/updater/window_lock.hpp"
#include "platform/manual_update/manual_update.hpp"
#include "shell/testing/fake_app.hpp"
#include "support/needs.hpp"
#include "support/scoped_env.hpp"

namespace updater = halvenor::platform::updater;
namespace native = halvenor::platform::updater::native;
namespace storage = halvenor::platform::updater::native::storage;
using halvenor::platform::updater::manual_update::ManualTask;
using halvenor::platform::updater::manual_update::ManualUpdate;
using halvenor::shell::testing::FakeApp;
using nlohmann::json;

namespace {

// Process arguments as main gets them.
struct Argv {
  // The pointers lead into words_, so the strings must be in place before they are taken, and a
  // copied Argv would still point into its source.
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    // The loop variable has to be a reference; c_str() of a copy would dangle after each round.
    for (const auto& w : words_) pointers_.push_back(w.c_str());
  }
  // The result is built on the pointer array, so the Argv must outlive its use.
  updater::Args args() const { return updater::Args(pointers_.data(), pointers_.size()); }

 private:
  std::vector<std::string> words_;
  std::vector<const char*> pointers_;
};

// An empty status means that the arguments were no early command and the program should start as
// usual. A value is the exit status to end with.
struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Both streams are caught apart, so a test can tell which of them a sentence went to.
Ran early(std::vector<std::string> words) {
  Argv argv(std::move(words));
  std::ostringstream out, err;
  Ran ran;
  ran.status = native::early_command(argv.args(), out, err);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

using halvenor::test::ScopedEnv;

// A private data home for one test, so the update locks it takes meet no other test's.
class ScopedDataHome {
 public:
  ScopedDataHome() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path. mkdtemp then writes the chosen name over the
    // six X characters in this same string.
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/updater-home.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    env_.emplace("XDG_DATA_HOME", path_.c_str());
  }
  ~ScopedDataHome() {
    // The variable is restored before the directory goes, so it does not name a removed path. The
    // error code keeps a failed removal from throwing out of the destructor.
    env_.reset();
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
  std::optional<ScopedEnv> env_;
};

}  // namespace

TEST(RunMode, OnlyTheExactFirstArgumentCounts) {
  struct Case {
    std::vector<std::string> argv;
    updater::Mode::Value mode;
  };
  // Only the word after the program name decides, and it must match in full: case, spaces, dashes
  // and an added "=1" all count. With two flags the first wins, and a flag in third place is
  // ignored.
  const std::vector<Case> cases = {
      {{"halvenor-desktop"}, updater::Mode::Normal},
      {{"halvenor-desktop", "--background-update"}, updater::Mode::BackgroundUpdate},
      {{"halvenor-desktop", "--finish-update"}, updater::Mode::FinishUpdate},
      {{"halvenor-desktop", "--finish-update", "--background-update"}, updater::Mode::FinishUpdate},
      {{"halvenor-desktop", "--Finish-Update"}, updater::Mode::Normal},
      {{"halvenor-desktop", "--finish-update "}, updater::Mode::Normal},
      {{"halvenor-desktop", " --finish-update"}, updater::Mode::Normal},
      {{"halvenor-desktop", "-finish-update"}, updater::Mode::Normal},
      {{"halvenor-desktop", "--finish-update=1"}, updater::Mode::Normal},
      {{"halvenor-desktop", ""}, updater::Mode::Normal},
      {{"halvenor-desktop", "x", "--finish-update"}, updater::Mode::Normal},
  };
  for (const auto& c : cases) {
    Argv argv(c.argv);
    EXPECT_EQ(updater::Mode::from_args(argv.args()), c.mode) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
  EXPECT_FALSE(updater::Mode(updater::Mode::Normal).is_update());
  EXPECT_TRUE(updater::Mode(updater::Mode::BackgroundUpdate).is_update());
  EXPECT_TRUE(updater::Mode(updater::Mode::FinishUpdate).is_update());
}

TEST(EarlyCommand, ArgumentsThatAreNotFlagsLeaveTheProcessAlone) {
  // The run mode flag --finish-update belongs here too, since it is not an early command. The
  // others are near misses of real flags, and one is a byte sequence that is not valid UTF-8.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"halvenor-desktop"},
           {"halvenor-desktop", ""},
           {"halvenor-desktop", "--finish-update"},
           {"halvenor-desktop", "--Update-Protocol"},
           {"halvenor-desktop", " --update-protocol"},
           {"halvenor-desktop", "--update-protocol="},
           {"halvenor-desktop", "--update-protocol=1"},
           {"halvenor-desktop", "--update-protocols"},
           {"halvenor-desktop", "--install-update"},
           {"halvenor-desktop", "\xff\xfe"},
           {"halvenor-desktop", "x", "--update-protocol"},
       }) {
    Ran ran = early(argv);
    EXPECT_FALSE(ran.status.has_value()) << argv.back();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }
}

TEST(EarlyCommand, ProtocolPrintsOneAndIgnoresFurtherArguments) {
  // The second list adds another real flag after the first, which must not print its own answer.
  for (auto argv : std::vector<std::vector<std::string>>{{"h", "--update-protocol"},
                                                         {"h", "--update-protocol", "--update-build-info", "x"}}) {
    Ran ran = early(argv);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "1\n");
    EXPECT_EQ(ran.err, "");
  }
}

TEST(EarlyCommand, BuildInfoIsTheCompiledIdentityCompactWithSortedKeys) {
  Ran ran = early({"h", "--update-build-info"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  ASSERT_FALSE(ran.out.empty());
  EXPECT_EQ(ran.out.back(), '\n');
  const std::string line = ran.out.substr(0, ran.out.size() - 1);
  // Together with the check of the last character, this proves that the output is exactly one
  // line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const json printed = json::parse(line);
  EXPECT_EQ(printed, json::parse(halvenor::build::identity_json));
  // nlohmann's default object keeps its keys sorted and dump() without an indent adds no spaces,
  // so parsing and dumping again gives the same text only if the line was already in that form.
  EXPECT_EQ(printed.dump(), line) << "compact, keys in ascending byte order";
  EXPECT_EQ(printed.at("version"), std::string(halvenor::build::version));
  EXPECT_FALSE(printed.contains("published_at")) << "this build is not published";
  EXPECT_FALSE(native::published_build());
}

TEST(EarlyCommand, InstallWithoutAnAppImageFailsWithItsSentence) {
  // Takes APPIMAGE away for the test, so the result does not depend on how the test program itself
  // was started.
  ScopedEnv no_appimage("APPIMAGE", nullptr);
  Ran ran = early({"h", "--install-updates"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Open the signed AppImage to install it.\n");
}

TEST(EarlyCommand, FlagsThatNeedAnInstallationFailWithOneLineOnTheErrorStream) {
  // Whatever the account (root is refused the update data), each of these ends with status
  // 1 and exactly one sentence; none prints anything on standard output.
  ScopedEnv no_appimage("APPIMAGE", nullptr);
  ScopedDataHome home;
  for (const char* flag : {"--disable-updates", "--background-update", "--update-sensor"}) {
    Ran ran = early({"h", flag});
    EXPECT_EQ(ran.status, 1) << flag;
    EXPECT_EQ(ran.out, "") << flag;
    // Guards the index size() - 2 used below. The first newline must then be the last character,
    // with a full stop just before it.
    ASSERT_GE(ran.err.size(), 2u) << flag;
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << flag << ": " << ran.err;
    EXPECT_EQ(ran.err[ran.err.size() - 2], '.') << flag << ": " << ran.err;
  }
}

TEST(EarlyCommand, SpecificSentencesAsTheDesktopUser) {
  // The super-user is refused earlier with another sentence, so these exact texts hold only for an
  // ordinary account.
  HALVENOR_NEEDS(::geteuid() != 0, "the update data refuses the super-user; run as the test user");
  ScopedEnv no_appimage("APPIMAGE", nullptr);
  ScopedDataHome home;
  EXPECT_EQ(early({"h", "--disable-updates"}).err, "Run the installed AppImage with --disable-updates.\n");
  EXPECT_EQ(early({"h", "--update-sensor"}).err, "Install this AppImage for automatic updates first.\n");
}

TEST(PageActions, ABuildThatIsNotPublishedHasNoStatusAndCannotUpdate) {
  auto [fake, app] = FakeApp::create();
  app.manage(std::make_shared<ManualUpdate>());

  // Two layers are told apart here: the call succeeds, and the status inside it is absent.
  auto read = native::read_status(app);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(native::status(app).has_value());

  // Asking for a particular version gives the same answer as asking for none, and it comes as a
  // result that the page can show, not as an error.
  for (std::optional<std::string> version : {std::optional<std::string>(), std::optional<std::string>("2027.01.01+abcdef0")}) {
    auto answer = native::manual(app, version);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(),
              R"({"error":"In-app updates require a signed, managed AppImage. Update DEB installations with your package manager.","latest":"","state":"unavailable"})");
  }
  auto registry = app.state<ManualUpdate>();
  EXPECT_FALSE(registry->running.has_value()) << "an unavailable update registers nothing";

  auto cancelled = native::cancel(app);
  // Since nothing was registered, there is no run that cancel could reach.
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "There is no cancellable update running.");
}

TEST(PageActions, CancelReachesTheRegisteredRunUntilItInstalls) {
  auto [fake, app] = FakeApp::create();
  auto registry = std::make_shared<ManualUpdate>();
  app.manage(registry);
  auto task = std::make_shared<ManualTask>();
  // Registering the task by hand stands for a running update: cancel finds its run through the
  // registry and through nothing else.
  registry->running = task;

  // The run waits between steps and is woken by the cancellation.
  std::atomic<bool> woke{false};
  // The cancellation may come before this thread starts to wait. The check on `woke` holds in both
  // orders only because wait_for also reports a cancellation that is already there.
  std::thread run([&] { woke = task->wait_for(std::chrono::seconds(10)); });
  auto first = native::cancel(app);
  // The join makes sure that `woke` has been written before it is read.
  run.join();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(woke);
  EXPECT_EQ(task->stage(), ManualTask::CancelAsked);
  // The stage decides between the two sides: once a cancellation has been asked for, the step to
  // installing is refused.
  EXPECT_FALSE(task->commit_install()) << "a cancelled run never starts installing";

  // Asking again is no error and leaves the stage as it is, so a repeated click does no harm.
  auto second = native::cancel(app);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->is_null());
  EXPECT_EQ(task->stage(), ManualTask::CancelAsked);

  auto installing = std::make_shared<ManualTask>();
  // The opposite order: this run reaches the installing stage first, so the cancellation is
  // refused and the stage stays put.
  ASSERT_TRUE(installing->commit_install());
  registry->running = installing;
  auto refused = native::cancel(app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Installation has started and cannot be cancelled.");
  EXPECT_EQ(installing->stage(), ManualTask::Installing);

  registry->running.reset();
  EXPECT_EQ(native::cancel(app).error(), "There is no cancellable update running.");

  // A poisoned mutex comes before the look at the task: although a cancellable run is registered,
  // cancel fails with its own sentence and leaves that run's stage unchanged.
  registry->mutex.poison();
  registry->running = std::make_shared<ManualTask>();
  EXPECT_EQ(native::cancel(app).error(), "Cannot cancel the update.");
  EXPECT_EQ((*registry->running)->stage(), ManualTask::Cancellable);
}

TEST(Initialize, UpdateModesEndAtOnceAndTheNormalModeStartsNothing) {
  for (auto mode : {updater::Mode::BackgroundUpdate, updater::Mode::FinishUpdate}) {
    auto [fake, app] = FakeApp::create();
    native::initialize(app, mode);
    // An update mode asks the application to exit with status 0 during initialize, so it does not
    // go on as a desktop program.
    EXPECT_EQ(fake->exit_code(), 0);
  }
  auto [fake, app] = FakeApp::create();
  native::initialize(app, updater::Mode::Normal);
  // No exit code means that the application was not asked to end.
  EXPECT_FALSE(fake->exit_code().has_value());
}

TEST(WindowPlugin, RegistersAnEmptySetupStatusAndTakesNoLockHere) {
  ScopedDataHome home;
  auto [fake, app] = FakeApp::create();
  const halvenor::shell::Plugin plugin = native::window_plugin();
  EXPECT_EQ(plugin.name, "halvenor-update-window");
  const char* xdg = std::getenv("XDG_DATA_HOME");

  auto setup = plugin.setup(app);
  ASSERT_TRUE(setup.ok()) << setup.error();
  auto status = app.state<native::installation::SetupStatus>();
  ASSERT_NE(status, nullptr);
  // The state is registered but holds nothing, so code that looks it up finds an object and no
  // setup result.
  EXPECT_FALSE(status->value.has_value());
  // The window lock belongs to managed installations; in this build the plugin neither takes it
  // nor creates the data folder, as the next check shows.
  EXPECT_EQ(app.state<native::WindowLock>(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(xdg) / "halvenor")) << "no update data was touched";
}

// Drives the plugin through its options, which makes the locking path testable in a build where it
// would otherwise stay inactive.
class ActiveWindowPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVENOR_NEEDS(::geteuid() != 0, "lock files refuse the super-user; run as the test user");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/updater-plugin.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  native::WindowPluginOptions options(std::function<void()> on_busy) const {
    return native::WindowPluginOptions{
        .active = [] { return true; },
        .directory = [d = dir_]() -> halvenor::util::Result<storage::Path> { return storage::Path(d); },
        .lock_wait = std::chrono::milliseconds(300),
        .on_busy = std::move(on_busy),
    };
  }

  std::string dir_;
};

TEST_F(ActiveWindowPlugin, HoldsTheWindowLockForTheLifeOfTheApplication) {
  auto [fake, app] = FakeApp::create();
  bool busy = false;
  // The plugin is a temporary and is gone after this statement, so the lock has to live on in the
  // application's state.
  auto setup = native::window_plugin_with(options([&] { busy = true; })).setup(app);
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_FALSE(busy);
  ASSERT_NE(app.state<native::WindowLock>(), nullptr);
  ASSERT_NE(app.state<native::installation::SetupStatus>(), nullptr);

  // The attempt is refused even though it comes from the same process, so a second lock cannot
  // slip in beside the first.
  auto again = storage::lock(dir_, "window.lock");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), storage::busy_message);
}

TEST_F(ActiveWindowPlugin, ASecondWindowStepsAsideAfterRetryingAndOtherFailuresStopTheBuild) {
  // Stands for a first window and stays held to the end of the test.
  auto held = storage::lock(dir_, "window.lock");
  ASSERT_TRUE(held.ok()) << held.error();

  auto [fake, app] = FakeApp::create();
  int busy_calls = 0;
  const auto started = std::chrono::steady_clock::now();
  auto setup = native::window_plugin_with(options([&] { ++busy_calls; })).setup(app);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The busy callback runs once after the retries, not once for each of them, and the wait must
  // have used its full 300 ms.
  EXPECT_EQ(busy_calls, 1);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The lock stays held, so a wait that missed its 300 ms limit would never end; 30 s is far
  // above that limit on a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_FALSE(setup.ok());
  EXPECT_EQ(app.state<native::WindowLock>(), nullptr);

  // A directory that cannot be used fails the build with its sentence; so does a lock file
  // that is unsafe.
  auto [fake2, app2] = FakeApp::create();
  // The callback is for a held lock only; the failures below must come back as errors without it.
  auto opts = options([] { FAIL() << "not busy"; });
  opts.directory = []() -> halvenor::util::Result<storage::Path> { return halvenor::util::fail("Cannot locate user application data."); };
  auto refused = native::window_plugin_with(opts).setup(app2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Cannot locate user application data.");
  EXPECT_NE(app2.state<native::installation::SetupStatus>(), nullptr) << "registered before anything can fail";

  // A separate directory is needed, because the lock in dir_ is still held and would lead to the
  // busy path instead.
  const std::string other = dir_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // The stream is a temporary, so the text is written and the file closed before the mode is set.
  // With mode 0600 fixed whatever the umask, the content is what makes the lock file unsafe.
  std::ofstream(other + "/window.lock") << "not empty";
  ::chmod((other + "/window.lock").c_str(), 0600);
  auto [fake3, app3] = FakeApp::create();
  auto unsafe_opts = options([] { FAIL() << "not busy"; });
  unsafe_opts.directory = [other]() -> halvenor::util::Result<storage::Path> { return storage::Path(other); };
  auto unsafe = native::window_plugin_with(unsafe_opts).setup(app3);
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error(), "The desktop operation lock is unsafe.");
}
