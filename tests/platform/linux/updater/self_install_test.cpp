// Installing a downloaded AppImage as the managed copy: a first installation, an installation
// over an older managed copy, the refusals that leave the installation as it was, and the
// judgement of the installed image while an update renames the new one over it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platform/linux/updater/self_install.hpp"
#include "runs_fixture.hpp"
#include "util/child_wait.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace halvenor::test;
using namespace halvenor::platform::updater::native;
using nlohmann::json;
namespace fs = std::filesystem;
namespace inst = halvenor::platform::updater::native::installation;

// The text at `address` in the stopped tracee `pid`, up to its end or 4 KiB.
std::string traced_text(pid_t pid, unsigned long long address) {
  std::string text;
  while (text.size() < 4096) {
    // PTRACE_PEEKDATA returns the word itself, so -1 can be real data. Only errno tells an error
    // apart, and it has to be cleared before each call.
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address + text.size()), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&word);
    // The word is walked in memory order, so the text comes out right whatever the byte order.
    // With 8-byte words, "/tmp/a" ends in the first one: six characters are added and the NUL in
    // the seventh byte returns them.
    for (std::size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') return text;
      text += bytes[i];
    }
  }
  return text;
}

// Runs `look` in a child process that is stopped once its first open of `file`, and the look
// at what it opened (the next system call), have returned, while `then` runs; it then goes on
// untraced. Gives what `look` wrote, or why the child was not held there.
std::string held_after_open(const fs::path& file, const std::function<std::string()>& look,
                            const std::function<void()>& then) {
  int said[2];
  // O_CLOEXEC keeps the pipe out of programs that `look` may start, which could otherwise hold the
  // write end open.
  if (::pipe2(said, O_CLOEXEC) != 0) return "no pipe";
  halvenor::util::UniqueFd read_end(said[0]);
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    // The child asks to be traced and then stops itself, so the parent can set its options before
    // `look` makes its first system call.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    // The child works on a copy of the test's memory, so the pipe is the only way its finding gets
    // back. It leaves through _exit, so it neither returns into GoogleTest nor flushes output
    // buffers inherited from the parent.
    const std::string text = look();
    ::_exit(::write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(said[1]);
  // Each early return below leaves a stopped or running child behind. This guard kills and reaps
  // it unless `done` says that it has already been waited for.
  struct Reaped {
    pid_t pid;
    bool done = false;
    ~Reaped() {
      if (done) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child{pid};

  int status = 0;
  // The first stop is the child's own SIGSTOP. Tracing options can be set only while it is
  // stopped.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return "the child did not stop at its start";
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool opening = false;
  bool opened = false;
  for (int signal = 0;;) {
    // Runs the child up to the next entry to or return from a system call. The last argument
    // delivers a signal on resuming; it starts at 0, so the initial SIGSTOP is swallowed.
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) return "the child could not be traced";
    if (::waitpid(pid, &status, 0) != pid) return "the child could not be waited for";
    if (!WIFSTOPPED(status)) {
      child.done = true;
      return "the child ended without opening " + file.native();
    }
    signal = 0;
    // PTRACE_O_TRACESYSGOOD marks system call stops with bit 0x80, so they read as 0x85 where a
    // plain SIGTRAP is 5. Another stop means a signal for the child, which is passed on at the
    // next resume.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info call{};
    // The kernel takes the buffer size in the address argument and returns the number of bytes
    // available, so zero or less means there is nothing to go by.
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof call), &call) <= 0) {
      return "no system call information";
    }
    if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
      // Each entry sets `opening` afresh, so the return that follows belongs to this very call.
      // The path is compared as text: `look` must open the file under exactly the name given,
      // through openat.
      opening = !opened && call.entry.nr == SYS_openat && traced_text(pid, call.entry.args[1]) == file.native();
    } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && opened) {
      // The order of the branches gives the one-call delay. When the open returns, `opened` is
      // still false and the branch below sets it; the next call's return then comes here. The
      // child stays stopped while `then` works.
      then();
      break;
    } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && opening) {
      // A failed open returns a negative number and leaves `opened` false, so the watch goes on to
      // the next attempt.
      opened = call.exit.rval >= 0;
    }
  }
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  // The pipe is read only after the child has ended, so what `look` returns must fit into the
  // pipe's buffer. If no end is reported in 30 seconds, `done` stays false and the guard kills the
  // child.
  const auto ended = halvenor::util::wait_child_for(pid, std::chrono::seconds(30));
  if (!ended || !*ended) return "the child did not end";
  child.done = true;
  std::string text;
  char buffer[4096];
  // The parent closed its own write end after the fork, so read gives 0 once the child's end is
  // gone too.
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The running program plays the downloaded AppImage of the offered release, while the managed copy
// is still the older one.
class SelfInstall : public UpdateRuns {
 protected:
  void SetUp() override {
    UpdateRuns::SetUp();
    if (IsSkipped()) return;
    prepare_download(offered_, offered_image_);
  }

  // The download folder: the AppImage, its signature and the signed metadata beside it.
  void prepare_download(ReleaseFixture release, const std::string& bytes) {
    // The metadata has to name the digest of the bytes being written, so it is made after this
    // line. The exact text is kept in metadata_, because a signature covers bytes and a test that
    // serves or changes the metadata must start from the same ones.
    release.sha256 = sha256_hex(bytes);
    metadata_ = release.metadata().dump();
    put_file(download(), bytes, 0700);
    put_file(download().native() + ".sig", release.signer.sign(bytes).base64() + "\n");
    put_file(download().parent_path() / "appimage.json", metadata_);
    put_file(download().parent_path() / "appimage.json.sig", release.signer.sign(metadata_).base64() + "\n");
    env_.set("APPIMAGE", download().native());
  }

  inst::InstallOptions options() const {
    inst::InstallOptions o;
    o.directory = [dir = dir_] { return halvenor::util::Result<Path>(dir); };
    // The build of the running program must match the download that APPIMAGE names; a test changes
    // this field to break that match.
    o.build = offered_.build();
    o.key = check_.key;
    o.base_url = check_.base_url;
    o.client = check_.client;
    o.system = system_;
    o.sensor_time_limit = 10s;
    return o;
  }
  halvenor::util::Status install(const inst::InstallOptions& o) {
    // Clears the text of an earlier call, so out_ shows what this installation alone printed.
    out_.str("");
    return inst::bootstrap(out_, o);
  }
  halvenor::util::Status install() { return install(options()); }

  fs::path download() const { return tree_ / "downloads" / release::appimage_filename(offered_.version); }
  std::string installed_line() const {
    return "Installed Halvenor " + offered_.version + " with automatic updates at " + managed().native() + "\n";
  }
  // Checks that image, record and state all moved to the offered release, and that no candidate is
  // left beside the managed copy. The hand-off record must hold exactly one line, so this fits
  // only the first installation in a test.
  void expect_installed() {
    EXPECT_EQ(out_.str(), installed_line());
    EXPECT_EQ(file_text(managed()), offered_image_);
    EXPECT_EQ(*record_with_key(dir_, check_.key, check_.base_url), offered_release_);
    const State state = saved();
    EXPECT_EQ(state.state, "idle");
    EXPECT_EQ(state.latest, offered_.version);
    EXPECT_FALSE(state.pending);
    EXPECT_EQ(handed_off(), offered_.version + "\n");
    EXPECT_TRUE(fs::exists(tree_ / "config/systemd/user/halvenor-update.timer"));
    EXPECT_FALSE(fs::exists(dir_ / "disabled"));
    EXPECT_EQ(images(), (std::set<std::string>{"Halvenor.AppImage"}));
    for (const char* name : {"updater.lock", "window.lock", "operation.lock"}) {
      // Taking a lock succeeds only if the installation has let go of it. The result is a
      // temporary, so the check itself holds nothing afterwards.
      EXPECT_TRUE(storage::lock(dir_, name)) << name << " released";
    }
  }

  void save_idle() {
    State state;
    state.state = "idle";
    state.latest = older_.version;
    ASSERT_TRUE(save(dir_, state));
  }

  std::ostringstream out_;
  std::string metadata_;
};

TEST_F(SelfInstall, AFirstInstallationFetchesMissingVerificationFilesAndRegistersTheUnits) {
  fs::remove(managed());
  fs::remove(dir_ / "installation.json");
  put_file(dir_ / "disabled", "disabled\n");
  fs::remove(download().parent_path() / "appimage.json");
  // The signature file stays in the download folder, so the served text must be the very bytes
  // that were signed.
  server_.route("/halvenor/" + offered_.version + "/linux/appimage.json", Reply{200, metadata_});

  auto current = inst::installed_is_current(dir_, offered_.build(), check_.key, check_.base_url);
  ASSERT_TRUE(current) << current.error();
  // Having nothing installed is an answer, false, and not an error.
  EXPECT_FALSE(*current);

  const auto outcome = install();
  ASSERT_TRUE(outcome) << outcome.error();
  expect_installed();
  EXPECT_EQ(systemctl_.calls().front(), (std::vector<std::string>{"--user", "show-environment"}));
  EXPECT_TRUE(*inst::installed_is_current(dir_, offered_.build(), check_.key, check_.base_url));
}

TEST_F(SelfInstall, AnOlderManagedCopyIsSwappedForTheDownload) {
  save_idle();
  auto current = inst::installed_is_current(dir_, offered_.build(), check_.key, check_.base_url);
  ASSERT_TRUE(current) << current.error();
  EXPECT_FALSE(*current);

  const auto outcome = install();
  ASSERT_TRUE(outcome) << outcome.error();
  expect_installed();

  // The same download again changes nothing; an older download is refused.
  const auto again = install();
  ASSERT_TRUE(again) << again.error();
  // The sensor is handed over again even when the image is already current, hence two lines.
  EXPECT_EQ(handed_off(), offered_.version + "\n" + offered_.version + "\n");
  put_file(tree_ / "older.AppImage", installed_image_, 0700);
  // The older image passes verification against its own release, so the refusal below can come
  // only from its being older than the installed one.
  auto opened = verified_image(tree_ / "older.AppImage", installed_, check_.key);
  ASSERT_TRUE(opened) << opened.error();
  auto refused = inst::install_image(dir_, installed_, *opened, check_.key, check_.base_url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), inst::newer_installed_message);
}

TEST_F(SelfInstall, RefusalsLeaveTheInstallationAsItWas) {
  struct Case {
    const char* name;
    std::function<void(inst::InstallOptions&)> arrange;
    std::string message;
  };
  // Declared outside the cases so that a lock taken by `arrange` is still held while install runs.
  std::optional<LockHolder> window;
  const fs::path metadata_file = download().parent_path() / "appimage.json";
  const std::vector<Case> cases = {
      {"no APPIMAGE", [&](inst::InstallOptions&) { env_.unset("APPIMAGE"); }, std::string(inst::open_appimage_message)},
      {"metadata signed by another key",
       [&](inst::InstallOptions&) {
         // The metadata is unchanged and well formed; only the key differs. The empty message
         // means that the case asks for a refusal without fixing its words.
         put_file(metadata_file.native() + ".sig", TestSigner{2}.sign(metadata_).base64());
       },
       ""},
      {"signed metadata that is not JSON",
       [&](inst::InstallOptions&) {
         put_file(metadata_file, "not json");
         // Signing the changed text gets it past the signature check, so the refusal comes from
         // reading the content.
         put_file(metadata_file.native() + ".sig", offered_.signer.sign("not json").base64());
       },
       std::string(inst::invalid_metadata_message)},
      {"signed metadata with text after a raw NUL",
       [&](inst::InstallOptions&) {
         // The part before the NUL is valid metadata by itself. A reader that stopped at the NUL
         // would accept it, so the refusal shows that the whole length is judged.
         const std::string bytes = metadata_ + std::string(1, '\0') + "{";
         put_file(metadata_file, bytes);
         put_file(metadata_file.native() + ".sig", offered_.signer.sign(bytes).base64());
       },
       std::string(inst::invalid_metadata_message)},
      {"metadata readable by others to change", [&](inst::InstallOptions&) { fs::permissions(metadata_file, fs::perms(0666)); },
       std::string(inst::unsafe_verification_message)},
      {"another running build",
       [&](inst::InstallOptions& o) { o.build = offered_.with_version(offered_.version, offered_.commit, 60).build(); },
       std::string(inst::download_differs_message)},
      {"a window is open", [&](inst::InstallOptions&) { window.emplace(dir_ / "window.lock"); },
       std::string(storage::busy_message)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the download folder anew, which undoes what the previous case did to its files, their
    // modes and APPIMAGE. The window lock is dropped next, before the new case is arranged.
    prepare_download(offered_, offered_image_);
    window.reset();
    inst::InstallOptions o = options();
    c.arrange(o);
    const auto outcome = install(o);
    ASSERT_FALSE(outcome);
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error(), c.message);
    }
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(file_text(managed()), installed_image_);
    EXPECT_EQ(*record_with_key(dir_, check_.key, check_.base_url), installed_);
    EXPECT_FALSE(fs::exists(dir_ / "desktop-update.json"));
    // The recorded calls add up over the cases, so an empty list here means that no refusal so far
    // reached the unit work.
    EXPECT_TRUE(systemctl_.calls().empty());
  }
}

TEST_F(SelfInstall, AManagedCopyThatFailsVerificationAsksForItsRestoration) {
  save_idle();
  // The added "#" only starts a shell comment, so the script would still run as before. What no
  // longer fits is its digest and signature.
  put_file(managed(), installed_image_ + "#", 0700);
  auto current = inst::installed_is_current(dir_, offered_.build(), check_.key, check_.base_url);
  // A damaged copy gives an error, where a missing or older one gives false: the caller must not
  // take it for an ordinary outdated installation.
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error(), "The installed AppImage failed verification. Restore the signed AppImage for " +
                                 older_.version + " at " + managed().native() +
                                 ", then reopen this download. Enrollment and settings were kept.");
}

// A downloaded copy started while an update swaps the image judges the installed image while
// the update renames the new one over it. Held right after its first look at the managed image
// while the rename happens, it judges the file it opened: the release the update replaces, a
// current installation.
TEST_F(SelfInstall, AnImageRenamedOverAfterTheFirstLookIsJudgedAsTheFileThatLookOpened) {
  stage(false, offered_image_);
  // The first function runs in the child and the second in this process. The child asks about the
  // older build, so opening the path again after the rename would give it the offered image, which
  // does not match.
  const std::string judged = held_after_open(
      managed(),
      [&] {
        auto current = inst::installed_is_current(dir_, older_.build(), check_.key, check_.base_url);
        return current ? std::string(*current ? "current" : "not current") : current.error();
      },
      [&] { ASSERT_EQ(std::rename(candidate().c_str(), managed().c_str()), 0); });
  EXPECT_EQ(judged, "current");
  EXPECT_EQ(file_text(managed()), offered_image_) << "renamed over while the copy looked";
}

}  // namespace
