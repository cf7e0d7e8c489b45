// The update check end to end against a release server stand-in: signed releases made at test
// time, the AppImage a small script that prints its build identity, the update data directory
// a private temporary folder.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/update_state/update_state.hpp"
#include "platform/rollout/selection.hpp"
#include "platform/signed_release/image_verification.hpp"
#include "platform/update_download/check.hpp"
#include "platform/update_download/image_run.hpp"
#include "release_fixture.hpp"
#include "sensor/child_output.hpp"
#include "support/file_events.hpp"
#include "temp_tree.hpp"
#include "test_servers.hpp"

namespace {

using namespace halvenor::platform::updater;
using namespace halvenor::platform::updater::native;
using halvenor::platform::updater::manual_update::ManualTask;
using halvenor::test::FileEvents;
using halvenor::test::Gate;
using halvenor::test::HttpsServer;
using halvenor::test::ReleaseFixture;
using halvenor::test::Reply;
using halvenor::test::TempTree;
using halvenor::test::TestCa;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each digest byte becomes two lower-case hex digits, high half first, so 0xA7 gives "a7" and the
// 32 bytes of SHA-256 give 64 characters, the same length as the fixture's default `sha256`.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// An AppImage stand-in: prints `build` for the build check, run as the updater runs images.
std::string image_script(const json& build, const std::string& before = "", std::size_t padding = 0) {
  // The guard exits 3 unless the script gets APPIMAGE_EXTRACT_AND_RUN=1 and --update-build-info as
  // its one argument, so a wrong way of running images shows up as a failed image. `before` runs
  // after the guard and must bring its own newline, since `cat` follows it directly. The quoted
  // 'EOF' keeps the shell from expanding the JSON. `padding` sits in a comment after `exit 0`: it
  // makes the file larger without changing what it does.
  return "#!/bin/sh\n"
         "[ \"$APPIMAGE_EXTRACT_AND_RUN\" = 1 ] && [ \"$1\" = --update-build-info ] && [ $# = 1 ] || exit 3\n" +
         before + "cat <<'EOF'\n" + build.dump() + "\nEOF\nexit 0\n# " + std::string(padding, 'p') + "\n";
}

// The path must match the one in the URL that `manifest_for` puts into the manifest, or the
// download meets no route. For the default release it is "/halvenor/2026.11.12+6ec31af/linux/" and
// then the file name.
std::string image_path(const ReleaseFixture& release) {
  return "/halvenor/" + release.version + "/linux/" + release::appimage_filename(release.version);
}

// One check on a thread of its own while the test steers the server. However the test leaves,
// an ASSERT that returns early included, the thread is joined, after `release` has let go of
// what may hold the check (a gate the server waits at): no std::terminate over a thread still
// running, no wait on a gate nobody will open, and the check's own outcome is there to report.
class CheckThread {
 public:
  // The thread captures `this`, which is why the object can be neither copied nor assigned. The
  // check itself runs outside the lock, so `ended` can be asked meanwhile; outcome and flag are
  // then set under one lock, so whoever sees `ended_` true finds the outcome complete.
  CheckThread(std::function<halvenor::util::Status()> check, std::function<void()> release)
      : release_(std::move(release)), thread_([this, check = std::move(check)] {
          halvenor::util::Status result = check();
          std::lock_guard lock(mutex_);
          outcome_ = std::move(result);
          ended_ = true;
        }) {}
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;
  ~CheckThread() { (void)finish(); }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Waits until the server has reached `gate`, for at most `limit`; a check that ends first
  // will never reach it, so that ends the wait at once. True when the gate was reached.
  bool await(Gate& gate, std::chrono::milliseconds limit) {
    // The limit is waited out in slices of 20 ms, because a wait on the gate alone would not
    // notice that the check has ended. With a limit of 60 s, a check that fails at once is
    // reported after about one slice, not after a minute.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (gate.await_reached(20ms)) return true;
      // One last look without waiting: the check may have passed the gate and ended between the
      // wait above and the call to `ended`, and that still counts as reached.
      if (ended()) return gate.await_reached(0ms);
    }
    return false;
  }

  // Waits for the check to end on its own, holding what holds it, and gives its outcome.
  halvenor::util::Status join() {
    // Joining puts the thread's writes before this read, so the outcome needs no lock here. A
    // later call finds nothing to join and gives the same outcome again, which lets a test call
    // `join` or `finish` and the destructor call `finish` once more.
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }
  // Lets go of what holds the check, waits for its end and gives its outcome.
  halvenor::util::Status finish() {
    // The release must come before the join: a check held at a closed gate would otherwise never
    // end. Once the thread has been joined the release is not called again, and an empty
    // `release_` is allowed for a check that nothing holds.
    if (thread_.joinable() && release_) release_();
    return join();
  }

  // How the check ended, for a failure message.
  std::string said() {
    // This returns before `finish` while the check runs, because `finish` would open the gate and
    // block until the end, and so change the very situation the message describes.
    if (!ended()) return "the check is still running";
    const halvenor::util::Status outcome = finish();
    return outcome ? "the check succeeded" : "the check ended with: " + outcome.error();
  }

 private:
  std::function<void()> release_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  halvenor::util::Status outcome_;
  std::thread thread_;  // last: it starts once everything it uses is there
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings that follow tie the check to this fixture: the server's address, the key of the
    // fixture's signer, the test CA and a data home inside the temporary tree. The clock reads
    // `now_` at each call, so a test moves time by assigning to it. The short lock wait lets the
    // busy case end quickly.
    ASSERT_TRUE(storage::private_directory(dir_));
    options_.base_url = server_.base();
    options_.key = offered_.signer.key_argument();
    options_.client.ca_file = ca_.write(tree_ / "ca.pem");
    options_.client.proxy.data_home = [root = tree_.root()] { return halvenor::util::Result<fs::path>(root); };
    options_.clock = [this] { return now_; };
    options_.operation_lock_wait = 300ms;
    options_.build_check_time_limit = 10s;
    // The installed release is parsed from a signed manifest, as an offered one would be, not
    // filled in by hand. `older_` is a copy of `offered_` and shares its signer, so the one key in
    // the options verifies both.
    auto installed = release::from_manifest(manifest_for(older_, "the installed image"), options_.key, server_.base());
    ASSERT_TRUE(installed) << installed.error();
    installed_ = *installed;
  }

  // The manifest offering `release` with `image` as its signed AppImage.
  json manifest_for(ReleaseFixture release, const std::string& image) const {
    // Hash and image signature must be set before `release.manifest()`, because the hash is part
    // of the metadata signed there. `release` is taken by value, so the caller's fixture keeps its
    // defaults.
    release.sha256 = sha256_hex(image);
    release.image_signature = release.signer.sign(image).base64();
    json manifest = release.manifest();
    // The fixture's own URL starts from the default base address, so it is pointed at the test
    // server here. This can follow the signing because the URL stands in the manifest entry,
    // outside the signed metadata, which carries the file name alone.
    manifest["platforms"]["linux-x86_64"]["url"] =
        release::appimage_url(server_.base(), release.version, release::appimage_filename(release.version));
    return manifest;
  }

  // Serves the manifest for `image` and the image itself (or `served` in its place).
  void publish(const std::string& image, std::optional<Reply> served = std::nullopt) {
    publish_as(offered_, image, std::move(served));
  }
  // The manifest always describes `image`, even when `served` takes its place on the image route.
  // That is how a test gets a correctly signed offer whose download is altered, missing, cut short
  // or held at a gate.
  void publish_as(const ReleaseFixture& release, const std::string& image, std::optional<Reply> served = std::nullopt) {
    server_.route("/halvenor/rollout-v2.json", Reply{200, manifest_for(release, image).dump()});
    server_.route(image_path(release), served ? *served : Reply{200, image});
  }

  // The check writes its progress and result into `state_`. When this runs on a `CheckThread`, the
  // test must not read `state_` until the thread is joined; in the meantime it can read the saved
  // file through `load`.
  halvenor::util::Status run(const CheckTarget& target, const std::shared_ptr<ManualTask>& task = nullptr) {
    return check(target, dir_, state_, installed_, task, options_);
  }
  CheckTarget install() const { return CheckTarget{CheckTarget::Install{offered_.version}}; }

  // Reads the state back from disk, so a test can tell what was saved from what is merely in
  // memory. A file that does not load fails the test and yields an empty `State`, which lets the
  // remaining expectations still run.
  State saved() const {
    auto loaded = load(dir_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : State{};
  }
  fs::path candidate() const { return dir_ / ("candidate-" + offered_.commit + ".AppImage"); }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  // Clears the directory and the state in memory together, since a leftover in either would carry
  // into the next case. Options, clock, routes and the server's list of requested paths stay as
  // they are, so a loop that changes options restores or sets them itself, and request counts are
  // compared as differences.
  void reset_directory() {
    fs::remove_all(dir_);
    ASSERT_TRUE(storage::private_directory(dir_));
    state_ = State{};
  }

  TempTree tree_;
  TestCa ca_;
  // Members are built in the order they are declared: the server needs the CA, `dir_` needs the
  // tree, and `older_` is derived from `offered_`.
  HttpsServer server_{ca_.issue()};
  fs::path dir_ = tree_ / "halvenor/desktop";
  ReleaseFixture offered_;
  // The commit is 7 + 33 = 40 characters, the length of a full hash that begins with the version's
  // suffix. The offset of -11 * 86400 seconds puts publication on 2026-11-01, in line with the
  // version's date.
  ReleaseFixture older_ = offered_.with_version("2026.11.01+1111111", "1111111" + std::string(33, 'e'), -11 * 86400);
  // This is 2026-11-12T16:13:20Z, about seven and a half hours after `offered_` was published. The
  // fixture's rollout started at midnight that day with 100 percent from hour 0, so an automatic
  // check is offered the release too.
  std::int64_t now_ = 1794500000;
  CheckOptions options_;
  release::Release installed_;
  State state_;
};

TEST_F(UpdateCheck, ADownloadedAndVerifiedReleaseIsStaged) {
  const std::string image = image_script(offered_.build());
  publish(image);
  struct Case {
    const char* name;
    CheckTarget target;
    bool manual;
  };
  // The automatic case has to stay last: `reset_directory` removes the installation id, and the
  // check after the loop looks for the id this case leaves behind.
  for (const Case& c : {Case{"page install", install(), true}, Case{"automatic", CheckTarget{CheckTarget::Automatic{}}, false}}) {
    reset_directory();
    // A streak is planted so that its absence afterwards shows that the successful check cleared
    // it, and not that it was never there.
    state_.check_health.unreachable_since = 5;
    ASSERT_TRUE(run(c.target)) << c.name;

    EXPECT_EQ(state_, saved()) << c.name;
    EXPECT_EQ(state_.state, "installing") << c.name;
    EXPECT_EQ(state_.latest, offered_.version) << c.name;
    EXPECT_EQ(state_.attempted_at, std::uint64_t(now_)) << c.name;
    EXPECT_FALSE(state_.check_health.unreachable_since) << c.name;
    EXPECT_FALSE(state_.downloaded_bytes || state_.total_bytes) << c.name;
    ASSERT_TRUE(state_.pending) << c.name;
    EXPECT_EQ(state_.pending->release.version, offered_.version) << c.name;
    EXPECT_EQ(state_.pending->previous, installed_) << c.name;
    EXPECT_EQ(state_.pending->manual, c.manual) << c.name;
    EXPECT_FALSE(state_.pending->reopen_window) << c.name;
    EXPECT_TRUE(state_.pending->release.revalidate(options_.key, server_.base())) << c.name;

    EXPECT_EQ(halvenor::test::file_text(candidate()), image) << c.name;
    EXPECT_EQ(halvenor::test::file_mode(candidate()), 0700u) << c.name;
    EXPECT_EQ(halvenor::test::temp_files_in(dir_), 0) << c.name;
  }
  // Only the automatic check draws the installation's rollout bucket.
  EXPECT_TRUE(fs::exists(dir_ / "desktop-installation-id"));
}

TEST_F(UpdateCheck, ProgressIsSavedAtMostOncePerInterval) {
  constexpr std::size_t first = 40'000, second = 120'000;
  const std::string image = image_script(offered_.build(), "", 200'000);
  // The connection ends after `second` bytes: the download fails there, and nothing is saved
  // after its last progress, so the state file shows whether the bytes after the first save
  // were saved too.
  struct Case {
    const char* name;
    std::chrono::nanoseconds interval;
    bool second_saved;
  };
  for (const Case& c : {Case{"every chunk", 0ns, true}, Case{"once an hour", 1h, false}}) {
    reset_directory();
    options_.progress_interval = c.interval;
    // The reply declares the full image, over 200,000 bytes, but carries only 120,000, with a
    // pause at the gate after the first 40,000. While the gate is shut, a saved count can
    // therefore only come from the first part.
    Reply served{200, image.substr(0, second)};
    served.declared_length = image.size();
    served.split = first;
    served.gate = std::make_shared<Gate>();
    publish(image, served);

    // The watch is set before the check starts, so no save can slip by unseen. It listens for
    // moves into the directory, which is how a finished state file arrives.
    FileEvents saves(dir_, IN_MOVED_TO);
    CheckThread checker([&] { return run(install()); }, [gate = served.gate] { gate->open(); });
    ASSERT_TRUE(checker.await(*served.gate, 60s)) << c.name << ": the download never reached the pause; "
                                                   << checker.said();
    std::optional<State> at_first;
    // The file is read before each wait, so progress saved earlier is found without another event.
    // Earlier saves carry no byte count and send the loop round again; 60 s without a further save
    // ends it with `at_first` empty, which is reported once the check has been let go.
    for (;;) {
      auto loaded = load(dir_);
      if (loaded && loaded->downloaded_bytes) {
        at_first = *loaded;
        break;
      }
      if (!saves.wait(1, 60s, state_file)) break;
    }
    const halvenor::util::Status outcome = checker.finish();
    ASSERT_TRUE(at_first) << c.name << ": no progress was saved; " << checker.said();
    EXPECT_EQ(at_first->state, "downloading") << c.name;
    // The first save may come after any chunk, so its count is bounded by 40,000 and not fixed.
    // The last count is then compared with 120,000 when every chunk is saved, or with this same
    // first count when the interval is an hour.
    EXPECT_LE(*at_first->downloaded_bytes, first) << c.name;
    EXPECT_EQ(at_first->total_bytes, image.size()) << c.name;

    ASSERT_FALSE(outcome) << c.name;
    const State last = saved();
    EXPECT_EQ(last.state, "downloading") << c.name;
    EXPECT_EQ(last.downloaded_bytes, c.second_saved ? second : *at_first->downloaded_bytes) << c.name;
  }
}

TEST_F(UpdateCheck, APageCheckOnlyReports) {
  struct Case {
    const char* name;
    const ReleaseFixture* offered;
    std::string state;
    std::string latest;
  };
  const Case cases[] = {
      {"newer release", &offered_, "available", offered_.version},
      {"nothing newer", &older_, "idle", older_.version},
  };
  for (const Case& c : cases) {
    reset_directory();
    // For `older_` this is the very image and release that `installed_` was made from, so the
    // manifest offers what is already installed and the state ends as "idle".
    publish_as(*c.offered, "the installed image");
    const std::size_t asked = server_.paths().size();
    ASSERT_TRUE(run(CheckTarget{CheckTarget::CheckOnly{}})) << c.name;
    EXPECT_EQ(state_, saved()) << c.name;
    EXPECT_EQ(state_.state, c.state) << c.name;
    EXPECT_EQ(state_.latest, c.latest) << c.name;
    EXPECT_EQ(state_.attempted_at, std::uint64_t(now_)) << c.name;
    EXPECT_FALSE(state_.pending) << c.name;
    // The manifest alone was fetched.
    EXPECT_EQ(server_.paths().size(), asked + 1) << c.name;
  }
}

TEST_F(UpdateCheck, AutomaticChecksWaitThreeHoursBetweenAttempts) {
  struct Case {
    std::int64_t attempted_ago;
    bool runs;
  };
  // The interval is 3 * 3600 = 10,800 seconds and its end is included: one second less skips,
  // exactly that runs. An attempt made this very second skips as well, but one stamped a second in
  // the future runs, so a clock set back cannot block checks.
  for (const Case& c : {Case{10'799, false}, Case{10'800, true}, Case{0, false}, Case{-1, true}}) {
    reset_directory();
    state_.attempted_at = static_cast<std::uint64_t>(now_ - c.attempted_ago);
    // The attempt time is set in memory alone, so a skipped check must leave the state equal to
    // this copy, no state file on disk and no new request at the server.
    const State before = state_;
    const std::size_t asked = server_.paths().size();
    halvenor::util::Status outcome = run(CheckTarget{CheckTarget::Automatic{}});
    if (!c.runs) {
      EXPECT_TRUE(outcome) << c.attempted_ago;
      EXPECT_EQ(state_, before) << c.attempted_ago;
      EXPECT_FALSE(fs::exists(dir_ / std::string(state_file))) << c.attempted_ago;
      EXPECT_EQ(server_.paths().size(), asked) << c.attempted_ago;
      continue;
    }
    // Nothing is published: the manifest answers 404.
    ASSERT_FALSE(outcome) << c.attempted_ago;
    EXPECT_EQ(outcome.error(), unreachable_message);
    EXPECT_EQ(saved().state, "checking") << c.attempted_ago;
    EXPECT_EQ(saved().attempted_at, std::uint64_t(now_)) << c.attempted_ago;
  }
}

TEST_F(UpdateCheck, AnAutomaticCheckWaitsForSensorWorkOnlySoLong) {
  publish(image_script(offered_.build()));
  // The lock file must exist before the holder starts, and `put_file` gives it mode 0600. The
  // holder keeps it far longer than the 300 ms the options allow, so the check ends as busy,
  // before an installation id is made.
  halvenor::test::put_file(dir_ / "operation.lock", "");
  halvenor::test::LockHolder sensor_work(dir_ / "operation.lock");
  halvenor::util::Status outcome = run(CheckTarget{CheckTarget::Automatic{}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), storage::busy_message);
  EXPECT_FALSE(fs::exists(dir_ / "desktop-installation-id"));
}

TEST_F(UpdateCheck, TheUnreachableStreakKeepsItsFirstFailure) {
  const CheckTarget page{CheckTarget::CheckOnly{}};
  const std::int64_t first = now_;
  for (int i = 0; i < 3; ++i) {
    now_ = first + i * 100;
    halvenor::util::Status outcome = run(page);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), unreachable_message);
    EXPECT_EQ(state_.check_health.unreachable_since, std::uint64_t(first)) << i;
  }
  // Any other ending, failure or not, ends the streak.
  server_.route("/halvenor/rollout-v2.json", Reply{200, "{not json"});
  halvenor::util::Status outcome = run(page);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), invalid_manifest_message);
  EXPECT_FALSE(state_.check_health.unreachable_since);

  // The clock still stands at `first` + 200 from the loop, so the new streak starts at a value
  // that an old one, had it survived, would not show.
  server_.route("/halvenor/rollout-v2.json", Reply{503, ""});
  ASSERT_FALSE(run(page));
  EXPECT_EQ(state_.check_health.unreachable_since, std::uint64_t(now_));

  // A cancelled fetch says nothing about the server: cancelled once the server has the
  // request and says nothing.
  const auto since = state_.check_health.unreachable_since;
  Reply silent;
  silent.silent = true;
  silent.gate = std::make_shared<Gate>();
  server_.route("/halvenor/rollout-v2.json", silent);
  auto task = std::make_shared<ManualTask>();
  // The request is made before the wake-up, so that the woken check finds it. Waiting for the gate
  // first makes sure the fetch is really under way.
  std::thread canceller([&] {
    silent.gate->await_reached(60s);
    task->request_cancel();
    task->notify();
  });
  // Moving the clock on means that a streak wrongly restarted by the cancellation would show a
  // different time.
  now_ += 100;
  outcome = run(page, task);
  // Joined before the assertions, because an ASSERT that returns early would destroy a running
  // thread and end the program.
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), cancelled_message);
  EXPECT_EQ(state_.check_health.unreachable_since, since);
}

TEST_F(UpdateCheck, FailuresEndTheCheckWithTheirSentenceAndStageNothing) {
  const std::string good = image_script(offered_.build());
  json other_build = offered_.build();
  // One second's difference in one field: the image is properly hashed and signed, so only the
  // comparison of its printed build with the signed one can refuse it.
  other_build["built_at"] = "2026-11-12T08:40:01+00:00";
  const std::string differs = image_script(other_build);
  const std::string no_json = "#!/bin/sh\necho build information\n";
  const std::string fails = "#!/bin/sh\nexit 1\n";
  const std::string slow = image_script(offered_.build(), "sleep 5\n");
  ReleaseFixture stranger = offered_;
  stranger.signer = halvenor::test::TestSigner(2);
  // The expected sentence is taken from the selection itself, given the same empty array, so the
  // case shows that the check passes that error on unchanged.
  const std::string selection_failure =
      selected_release(json::array(), installed_, "", now_, options_.key, install(), server_.base()).error();
  Reply silent;
  silent.silent = true;

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string message;
    // Marks where the failure falls. An image refused by hash, signature or transfer never becomes
    // a candidate; one that verified and then failed its build check stays on disk, though nothing
    // is pending.
    bool candidate_left = false;
    CheckTarget target = CheckTarget{CheckTarget::Install{ReleaseFixture().version}};
  };
  const Case cases[] = {
      {"manifest not JSON", [&] { server_.route("/halvenor/rollout-v2.json", Reply{200, "<html>"}); },
       std::string(invalid_manifest_message)},
      {"manifest an array", [&] { server_.route("/halvenor/rollout-v2.json", Reply{200, "[]"}); }, selection_failure},
      {"metadata of another key", [&] { publish_as(stranger, good); }, std::string(release::invalid_metadata_message)},
      {"another version shown", [&] { publish(good); }, std::string(release_changed_message), false,
       CheckTarget{CheckTarget::Install{"2026.11.13+7777777"}}},
      {"image missing", [&] { publish(good, Reply{404, "gone"}); },
       std::string(update_download::verification_failed_message)},
      {"image never answers",
       [&] {
         options_.download_time_limit = 400ms;
         publish(good, silent);
       },
       std::string(download_unfinished_message)},
      {"image altered", [&] { publish(good, Reply{200, good + "#"}); },
       std::string(update_download::verification_failed_message)},
      {"another build inside", [&] { publish(differs); }, std::string(image_differs_message), true},
      {"no build information", [&] { publish(no_json); }, std::string(invalid_build_metadata_message), true},
      {"image fails", [&] { publish(fails); }, std::string(image_failed_message), true},
      {"image too slow",
       [&] {
         options_.build_check_time_limit = 1s;
         publish(slow);
       },
       halvenor::sensor::no_response_message(1s), true},
  };
  // Some cases shorten a time limit, so each one starts from this copy; otherwise the 400 ms
  // download limit would carry over to the cases after it.
  const CheckOptions shared = options_;
  for (const Case& c : cases) {
    reset_directory();
    options_ = shared;
    c.setup();
    halvenor::util::Status outcome = run(c.target);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.message) << c.name;
    EXPECT_FALSE(state_.pending) << c.name;
    EXPECT_FALSE(saved().pending) << c.name;
    EXPECT_EQ(fs::exists(candidate()), c.candidate_left) << c.name;
    // Only the state file and the candidate may have changed; no download is left behind.
    std::set<std::string> expected = {std::string(state_file)};
    if (c.candidate_left) expected.insert(candidate().filename().string());
    EXPECT_EQ(entries(), expected) << c.name;
  }
}

TEST_F(UpdateCheck, TheImageSizeLimitHoldsAtTheHeadAndWhileStreaming) {
  const std::string image = image_script(offered_.build(), "", 50'000);
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool declared;
    bool staged;
  };
  const Case cases[] = {
      {"declared, at the limit", image.size(), true, true},
      {"streamed, at the limit", image.size(), false, true},
      {"declared, one over", image.size() - 1, true, false},
      {"streamed, one over", image.size() - 1, false, false},
  };
  for (const Case& c : cases) {
    reset_directory();
    options_.download_limit = c.limit;
    Reply served{200, image, c.declared};
    if (c.declared && !c.staged) {
      // The head alone decides: the body is held back until the check has ended.
      served.split = 0;
      served.gate = std::make_shared<Gate>();
    }
    publish(image, served);
    halvenor::util::Status outcome = run(install());
    // Opened before any assertion can return, so the server is not left waiting with the held
    // body.
    if (served.gate) served.gate->open();
    if (c.staged) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_TRUE(state_.pending) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), update_download::size_limit_message) << c.name;
      EXPECT_EQ(halvenor::test::temp_files_in(dir_), 0) << c.name;
    }
  }
}

TEST_F(UpdateCheck, TheStagedUpdateReopensAWindowThatWasOpen) {
  publish(image_script(offered_.build()));
  struct Case {
    const char* name;
    bool window_open;
    std::optional<bool> earlier_reopen;
    bool reopen;
  };
  const Case cases[] = {
      {"window open", true, std::nullopt, true},
      {"no window, nothing staged before", false, std::nullopt, false},
      {"no window, earlier staging reopens", false, true, true},
      {"no window, earlier staging does not", false, false, false},
  };
  for (const Case& c : cases) {
    reset_directory();
    // An earlier staging is planted in memory. The expected result is true when a window is open
    // now or the earlier staging already asked to reopen one, so a second staging does not lose
    // that wish.
    if (c.earlier_reopen) state_.pending = Pending{installed_, installed_, *c.earlier_reopen, false};
    // The lock file exists in every case, so only a held lock, not the file's presence, can count
    // as an open window.
    halvenor::test::put_file(dir_ / "window.lock", "");
    std::optional<halvenor::test::LockHolder> window;
    if (c.window_open) window.emplace(dir_ / "window.lock");
    ASSERT_TRUE(run(install())) << c.name;
    ASSERT_TRUE(state_.pending) << c.name;
    EXPECT_EQ(state_.pending->release.version, offered_.version) << c.name;
    EXPECT_EQ(state_.pending->reopen_window, c.reopen) << c.name;
  }
}

TEST_F(UpdateCheck, ACancellationIsHonouredUntilTheImageHasVerified) {
  const std::string image = image_script(offered_.build(), "", 100'000);
  auto cancel = [](ManualTask& task) {
    // `request_cancel` returns the stage it found. At Installing the request is refused, so there
    // is nothing to wake the check for.
    const ManualTask::Stage found = task.request_cancel();
    if (found != ManualTask::Installing) task.notify();
    return found;
  };

  // Asked before the check began: nothing is fetched.
  {
    publish(image);
    auto task = std::make_shared<ManualTask>();
    cancel(*task);
    halvenor::util::Status outcome = run(install(), task);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), cancelled_message);
    EXPECT_TRUE(server_.paths().empty());
    EXPECT_EQ(saved().state, "checking");
  }

  // While the manifest or the image is on its way: the request is dropped at once.
  struct Case {
    const char* name;
    bool during_download;
  };
  for (const Case& c : {Case{"manifest", false}, Case{"image", true}}) {
    reset_directory();
    auto gate = std::make_shared<Gate>();
    Reply held{200, c.during_download ? image : manifest_for(offered_, image).dump()};
    held.split = 1000;
    held.gate = gate;
    publish(image);
    // Replaces one of the two routes `publish` has just set, so the order matters. The held reply
    // stops after 1000 bytes, in the middle of the manifest or of the image.
    server_.route(c.during_download ? image_path(offered_) : "/halvenor/rollout-v2.json", held);
    auto task = std::make_shared<ManualTask>();
    CheckThread checker([&] { return run(install(), task); }, [gate] { gate->open(); });
    ASSERT_TRUE(checker.await(*gate, 10s)) << c.name << ": " << checker.said();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel(*task), ManualTask::Cancellable) << c.name;
    // `join` and not `finish`: the gate stays shut, so the check can end only through the
    // cancellation, and the time limit below shows that it does so promptly.
    const halvenor::util::Status outcome = checker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << c.name;
    gate->open();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), cancelled_message) << c.name;
    EXPECT_EQ(halvenor::test::temp_files_in(dir_), 0) << c.name;
    EXPECT_FALSE(fs::exists(candidate())) << c.name;
    EXPECT_FALSE(saved().pending) << c.name;
  }

  // A request whose wake-up is not seen before the download ends still stops the commitment.
  {
    reset_directory();
    auto gate = std::make_shared<Gate>();
    Reply held{200, image};
    held.split = 1000;
    held.gate = gate;
    publish(image, held);
    auto task = std::make_shared<ManualTask>();
    CheckThread checker([&] { return run(install(), task); }, [gate] { gate->open(); });
    ASSERT_TRUE(checker.await(*gate, 10s)) << checker.said();
    // No `notify` follows, unlike in `cancel`. `finish` then opens the gate and the download can
    // complete, so the request has to be noticed before the candidate is put in place.
    EXPECT_EQ(task->request_cancel(), ManualTask::Cancellable);
    const halvenor::util::Status outcome = checker.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), cancelled_message);
    EXPECT_FALSE(fs::exists(candidate()));
    EXPECT_EQ(halvenor::test::temp_files_in(dir_), 0);
  }

  // Once the image has verified the update goes on and the request is refused.
  reset_directory();
  // The sleep keeps the build check running for a second after the candidate appears, which leaves
  // time to ask for the cancellation while the check is still at work.
  publish(image_script(offered_.build(), "sleep 1\n"));
  auto task = std::make_shared<ManualTask>();
  CheckThread checker([&] { return run(install(), task); }, {});
  while (!fs::exists(candidate()) && !checker.ended()) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(candidate())) << "no candidate was staged; " << checker.said();
  EXPECT_EQ(cancel(*task), ManualTask::Installing);
  const halvenor::util::Status outcome = checker.finish();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(state_.pending);
}

}  // namespace
