/*
 * Runs the storage layer on real files in temporary trees: finding the data directory, refusing
 * links, reading and replacing small private files, locking, and creating the installation ID.
 * Path and format rules are tried as tables of cases, while replacement, locking and ID creation
 * are also tried against other processes, one of them killed in mid-copy. Error texts are compared
 * word for word, so a changed message fails here. The lock and ID tests share a fixture that
 * prepares a fresh private directory for each test. Tests that rely on permission checks are
 * guarded against running as root.
 */
#include "platform/linux/storage/storage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/support/temp_tree.hpp"
#include "support/file_events.hpp"
#include "support/needs.hpp"

namespace storage = halvenor::platform::updater::native::storage;
namespace native = halvenor::platform::updater::native;
using halvenor::test::FileEvents;
using halvenor::test::file_mode;
using halvenor::test::file_text;
using halvenor::test::LockHolder;
using halvenor::test::put_file;
using halvenor::test::TempTree;
using halvenor::test::temp_files_in;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* busy = "A desktop update or sensor operation is in progress. Try again shortly.";
constexpr const char* unsafe_lock = "The desktop operation lock is unsafe.";

bool is_root() { return ::geteuid() == 0; }

// Root ignores permission bits, so a refusal expected from a mode such as 0500 or 0000 would not
// come.
#define SKIP_AS_ROOT() HALVENOR_NEEDS(!is_root(), "root passes every permission check; run as the test user")
// An empty value fails as well, because its first character is the terminating zero.
#define NEEDS_XDG_DATA_HOME(xdg) \
  HALVENOR_NEEDS((xdg) != nullptr && (xdg)[0] == '/', "XDG_DATA_HOME is not an absolute path")

}  // namespace

// An absolute XDG value wins; an empty, relative or unset one falls back to .local/share under the
// home, which must then be absolute itself. Both values are passed in, so the environment is not
// touched.
TEST(StorageDataHome, FollowsTheXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // null: refused
  } cases[] = {
      {"/data", "/home/u", "/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "home/u", nullptr},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    auto home = storage::data_home_from(c.xdg, c.home);
    if (c.expected) {
      ASSERT_TRUE(home.ok()) << (c.xdg ? c.xdg : "(unset)");
      EXPECT_EQ(home->native(), c.expected);
    } else {
      ASSERT_FALSE(home.ok());
      EXPECT_EQ(home.error(), "Cannot locate user application data.");
    }
  }
}

// The user id is an argument, so this runs without being root. That the data folder is still
// missing afterwards shows that the refusal comes before any creation.
TEST(StorageDirectory, RefusesTheSuperUserBeforeTouchingAnything) {
  TempTree tree;
  auto dir = storage::directory_for(0, storage::Path(tree / "data"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Run Halvenor as your normal desktop user.");
  EXPECT_FALSE(fs::exists(tree / "data"));
}

TEST(StorageDirectory, CreatesAPrivateDirectoryWithItsAncestors) {
  SKIP_AS_ROOT();
  TempTree tree;
  auto dir = storage::directory_for(::geteuid(), storage::Path(tree / "a/b"));
  ASSERT_TRUE(dir.ok()) << dir.error();
  // halvenor/desktop is added below the data home that was passed in, and both added levels must
  // be closed to other accounts.
  EXPECT_EQ(*dir, tree / "a/b/halvenor/desktop");
  EXPECT_EQ(file_mode(*dir), 0700u);
  EXPECT_EQ(file_mode(tree / "a/b/halvenor"), 0700u);
  // A second call reuses it.
  EXPECT_TRUE(storage::directory_for(::geteuid(), storage::Path(tree / "a/b")).ok());
}

// Works on the session's own data home rather than a temporary tree, which is why the variable has
// to be usable.
TEST(StorageDirectory, UsesTheEnvironmentOfTheSession) {
  SKIP_AS_ROOT();
  const char* xdg = std::getenv("XDG_DATA_HOME");
  NEEDS_XDG_DATA_HOME(xdg);
  auto dir = storage::directory();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, fs::path(xdg) / "halvenor/desktop");
}

TEST(StorageDirectory, RefusesUnsafeDirectories) {
  SKIP_AS_ROOT();
  TempTree tree;
  const uid_t me = ::geteuid();

  // Mode 0750 lets the group list and enter the directory, which is already too much. The mode
  // needs a separate chmod because create_directories takes none.
  fs::create_directories(tree / "shared/halvenor/desktop");
  ::chmod((tree / "shared/halvenor/desktop").c_str(), 0750);
  EXPECT_EQ(storage::directory_for(me, storage::Path(tree / "shared")).error(),
            "Update data must be private to this account.");

  fs::create_directories(tree / "real");
  fs::create_symlink(tree / "real", tree / "linked");
  EXPECT_EQ(storage::directory_for(me, storage::Path(tree / "linked")).error(),
            "Update paths cannot contain links.");
  // The data home as a session may spell it: through the link, then a doubled separator.
  for (const char* spelling : {"/linked//share", "/linked/", "/linked//"}) {
    EXPECT_EQ(storage::directory_for(me, storage::Path(tree.root().native() + spelling)).error(),
              "Update paths cannot contain links.")
        << spelling;
  }

  // Mode 0500 lets the owner look but not write: the path passes inspection, and making halvenor
  // below it is what fails.
  fs::create_directories(tree / "read-only");
  ::chmod((tree / "read-only").c_str(), 0500);
  EXPECT_EQ(storage::directory_for(me, storage::Path(tree / "read-only")).error(),
            "Cannot create private update data.");

  // With a regular file as the data home, looking up a name below it fails with ENOTDIR and not as
  // missing, so the inspection itself reports the error.
  put_file(tree / "file-home", "x");
  EXPECT_EQ(storage::directory_for(me, storage::Path(tree / "file-home")).error(),
            "Cannot inspect the update path.");

  // Neither x nor y exists, so the refusal rests on the spelling of the path alone.
  EXPECT_EQ(storage::directory_for(me, storage::Path(tree / "x/../y")).error(),
            "Update paths must be absolute without parent components.");

  // The final name is taken by a regular file. As it is no link, the link check has nothing
  // against it, and the check for a private directory refuses it.
  put_file(tree / "fake/halvenor/desktop", "not a directory");
  EXPECT_EQ(storage::directory_for(me, storage::Path(tree / "fake")).error(),
            "Update data must be private to this account.");
}

// The table keeps three outcomes apart. A missing level is accepted, since nothing below it can be
// a link; a link at an existing level is refused; a lookup that fails for another reason is an
// inspection error, not a pass.
TEST(StorageRejectLinks, ChecksEveryAncestor) {
  SKIP_AS_ROOT();
  TempTree tree;
  fs::create_directories(tree / "real/inner");
  fs::create_symlink(tree / "real", tree / "link");
  put_file(tree / "plain", "x");
  // The mode 0000 set next takes away the search permission, so looking up closed/inside fails
  // with EACCES instead of finding the folder.
  fs::create_directories(tree / "closed/inside");
  ::chmod((tree / "closed").c_str(), 0000);

  struct Case {
    fs::path path;
    const char* expected;  // null: accepted
  } cases[] = {
      {tree / "real/inner", nullptr},
      {tree / "real/missing/deeper", nullptr},
      {tree / "link", "Update paths cannot contain links."},
      {tree / "link/inner/missing", "Update paths cannot contain links."},
      // Doubled and trailing separators must not let lstat look through the link.
      {fs::path(tree.root().native() + "/link//inner"), "Update paths cannot contain links."},
      {fs::path(tree.root().native() + "/link/"), "Update paths cannot contain links."},
      {fs::path(tree.root().native() + "/link///"), "Update paths cannot contain links."},
      {fs::path(tree.root().native() + "/link/./inner"), "Update paths cannot contain links."},
      {fs::path(tree.root().native() + "/real//inner/"), nullptr},
      {tree / "plain/child", "Cannot inspect the update path."},
      {tree / "closed/inside", "Cannot inspect the update path."},
      {"relative/path", "Update paths must be absolute without parent components."},
      {tree / "real/../real", "Update paths must be absolute without parent components."},
      {"", "Update paths must be absolute without parent components."},
  };
  for (const auto& c : cases) {
    auto st = storage::reject_links(c.path);
    if (c.expected) {
      ASSERT_FALSE(st.ok()) << c.path;
      EXPECT_EQ(st.error(), c.expected) << c.path;
    } else {
      EXPECT_TRUE(st.ok()) << c.path << ": " << st.error();
    }
  }
}

TEST(StorageRead, RequiresASmallPrivateSinglyLinkedRegularFile) {
  SKIP_AS_ROOT();
  TempTree tree;
  // Exactly 32 bytes, the limit passed to read below. This is the largest size accepted, and
  // "long" with 33 bytes is the smallest refused.
  put_file(tree / "good", "0123456789abcdef0123456789abcdef");
  put_file(tree / "readable", "abc", 0644);
  put_file(tree / "long", std::string(33, 'a'));
  // 0620 and 0602 each add one write bit for somebody else. The 0644 file above is accepted:
  // others may see its content but not change it.
  put_file(tree / "group-writable", "abc", 0620);
  put_file(tree / "other-writable", "abc", 0602);
  put_file(tree / "linked", "abc");
  // Raises the link count of "linked" to 2, which alone is enough to have it refused.
  fs::create_hard_link(tree / "linked", tree / "second-name");
  fs::create_symlink(tree / "good", tree / "symlink");
  fs::create_directories(tree / "folder");
  // A plain open of a fifo for reading waits for a writer, and there is none here, so this case
  // would also show a read that hangs.
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

  auto good = storage::read(tree / "good", 32);
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(good.value(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(storage::read(tree / "readable", 32).value(), "abc");

  // One text serves all these cases, and not_found must be false, so that a caller does not take
  // an unsafe file for an absent one.
  for (const char* name : {"long", "group-writable", "other-writable", "linked", "folder", "fifo"}) {
    auto r = storage::read(tree / name, 32);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().text, "Unsafe or oversized updater file") << name;
    EXPECT_FALSE(r.error().not_found()) << name;
  }
  auto missing = storage::read(tree / "missing", 32);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  auto link = storage::read(tree / "symlink", 32);
  // Opening a symbolic link with O_NOFOLLOW fails with ELOOP, so this case carries a system error
  // instead of the common text, although its target is a good file.
  ASSERT_FALSE(link.ok());
  EXPECT_FALSE(link.error().not_found());
  EXPECT_EQ(link.error().errnum, ELOOP);
}

TEST(StorageJsonFile, ReadsOneValueOrNothing) {
  SKIP_AS_ROOT();
  TempTree tree;
  put_file(tree / "value.json", " {\"a\":1,\"a\":2} \n");
  put_file(tree / "empty.json", "");
  put_file(tree / "open.json", "{}", 0666);
  put_file(tree / "two.json", "1 2");
  // The two quotes count as well: this file has 65,537 bytes and exact.json 65,536, so the pair
  // marks both sides of a 64 KiB limit.
  put_file(tree / "big.json", "\"" + std::string(65'535, 'x') + "\"");
  put_file(tree / "exact.json", "\"" + std::string(65'534, 'x') + "\"");

  // An absent file is a success without a value, whereas an empty file is an error below.
  auto absent = storage::json_file(tree / "missing.json");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto value = storage::json_file(tree / "value.json");
  ASSERT_TRUE(value.ok());
  // The key "a" appears twice in the text, and the later value wins.
  EXPECT_EQ((**value)["a"], 2);
  EXPECT_TRUE(storage::json_file(tree / "exact.json").ok());

  put_file(tree / "marked.json", "\xEF\xBB\xBF{\"state\":\"idle\"}");
  // The causes differ: no value at all, write access for others, a second value, one byte too
  // many, and a leading byte order mark. The caller gets the same text for each.
  for (const char* name : {"empty.json", "open.json", "two.json", "big.json", "marked.json"}) {
    auto r = storage::json_file(tree / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Cannot read update state.") << name;
  }
}

// A state file nested thousands deep once parsed and then overflowed the stack when the
// record was copied; it is refused as unreadable now, while the console's own files pass.
TEST(StorageJsonText, BoundsTheNestingOfAFile) {
  // nested(3) gives "[[[]]]", which is valid JSON, so only its depth can be the reason for a
  // refusal.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  // The first two cases mark the edge. The 30,000 deep text has a little over 60,000 bytes, less
  // than the 65,536 that json_file accepts, so a size limit alone would let it through.
  const Case cases[] = {
      {"127 deep", nested(127), true},
      {"128 deep", nested(128), false},
      {"30,000 deep", "{\"pending\":{\"release\":{\"build\":" + nested(30'000) + "}}}", false},
      {"byte order mark", "\xEF\xBB\xBF{\"state\":\"idle\"}", false},
      {"trailing text", "{} x", false},
  };
  for (const Case& c : cases) {
    auto value = storage::json_text(c.text);
    EXPECT_EQ(value.ok(), c.read) << c.name;
    if (!value.ok()) {
      EXPECT_EQ(value.error(), "Cannot read update state.") << c.name;
    }
  }
}

TEST(StorageWrite, ReplacesAtomicallyWithTheRequestedMode) {
  SKIP_AS_ROOT();
  TempTree tree;
  const auto target = tree / "desktop-update.json";
  // The old file has 0644, so that a mode carried over from it would show; the new content must
  // come with 0600.
  put_file(target, "old", 0644);
  ASSERT_TRUE(storage::write(target, "new content", false).ok());
  EXPECT_EQ(file_text(target), "new content");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(temp_files_in(tree.root()), 0);

  // The last argument asks for an executable file, 0700 instead of 0600, and here the target did
  // not exist before.
  ASSERT_TRUE(storage::write(tree / "Halvenor.AppImage", "image", true).ok());
  EXPECT_EQ(file_mode(tree / "Halvenor.AppImage"), 0700u);

  // The rename replaces whatever entry has the name, a symbolic link included.
  fs::create_symlink(tree / "elsewhere", tree / "pointer");
  ASSERT_TRUE(storage::write(tree / "pointer", "x", false).ok());
  EXPECT_FALSE(fs::is_symlink(tree / "pointer"));
  // A write that followed the link would have created this file.
  EXPECT_FALSE(fs::exists(tree / "elsewhere"));
}

TEST(StorageWrite, FailuresLeaveThePreviousFileAndNoTemporaryFile) {
  SKIP_AS_ROOT();
  TempTree tree;
  // write does not create a missing parent folder, unlike directory_for.
  EXPECT_EQ(storage::write(tree / "missing/file", "x", false).error(), "Cannot save update state.");
  EXPECT_FALSE(fs::exists(tree / "missing"));
  // A bare relative name gets a message of its own, different from the one for a parent component
  // in the next case.
  EXPECT_EQ(storage::write("file", "x", false).error(), "Invalid update path.");
  EXPECT_EQ(storage::write(tree / "a/../b", "x", false).error(),
            "Update paths must be absolute without parent components.");

  fs::create_directories(tree / "real");
  fs::create_symlink(tree / "real", tree / "link");
  EXPECT_EQ(storage::write(tree / "link/file", "x", false).error(), "Update paths cannot contain links.");

  // Rename over a non-empty directory fails after the temporary file was made.
  fs::create_directories(tree / "busy-name/inside");
  EXPECT_EQ(storage::write(tree / "busy-name", "x", false).error(), "Cannot replace update state.");
  EXPECT_EQ(temp_files_in(tree.root()), 0);
}

TEST(StorageWriteFrom, CopiesUpToTheLimit) {
  SKIP_AS_ROOT();
  TempTree tree;
  const auto target = tree / "candidate.AppImage";
  put_file(target, "previous");
  // Of these 20,000 bytes, 19,000 are left after offset 1000, so the first copy fills its limit
  // exactly. Read from 0, the same source is one byte longer than the 19,999 allowed.
  put_file(tree / "source", std::string(20'000, 'z'));

  storage::File source(::open((tree / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ::lseek(source.fd(), 1000, SEEK_SET);  // copies from the current position
  ASSERT_TRUE(storage::write_from(target, source.fd(), 19'000, true).ok());
  EXPECT_EQ(file_text(target), std::string(19'000, 'z'));
  EXPECT_EQ(file_mode(target), 0700u);

  put_file(target, "previous");
  ::lseek(source.fd(), 0, SEEK_SET);
  // The limit refuses the source; it does not cut the copy short. The old target must survive and
  // the temporary file must be gone.
  EXPECT_EQ(storage::write_from(target, source.fd(), 19'999, true).error(), "Oversized updater file");
  EXPECT_EQ(file_text(target), "previous");
  EXPECT_EQ(temp_files_in(tree.root()), 0);

  // Reading from a descriptor opened only for writing fails with EBADF, a simple way to have the
  // source fail during the copy.
  storage::File write_only(::open((tree / "source").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(storage::write_from(target, write_only.fd(), 100, false).error(), "Cannot save update state.");
  EXPECT_EQ(file_text(target), "previous");
  EXPECT_EQ(temp_files_in(tree.root()), 0);
}

TEST(StorageWriteFrom, AWriterKilledMidwayLeavesThePreviousFileWhole) {
  SKIP_AS_ROOT();
  TempTree tree;
  const auto target = tree / "Halvenor.AppImage";
  put_file(target, "the installed image");
  int feed[2], progress[2];
  ASSERT_EQ(::pipe(feed), 0);
  ASSERT_EQ(::pipe(progress), 0);
  // The bytes in the temporary files of the folder: what the writer has put down so far.
  auto written = [&] {
    std::uintmax_t bytes = 0;
    // The folder is listed while the writer works in it, so an entry may vanish between listing
    // and measuring; the error_code forms turn that into a value instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tree.root(), ec)) {
      if (entry.path().filename().native().rfind(".tmp", 0) == 0) bytes += fs::file_size(entry.path(), ec);
    }
    return bytes;
  };
  // The watch exists before the fork, so no write of the child can come too early to be noticed.
  FileEvents writes(tree.root(), IN_MODIFY);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs none of the destructors, so the tree is not deleted
  // under the parent. Its limit of 1 MiB is 16 times the chunk fed to it, so the copy cannot end
  // by reaching the limit.
  if (child == 0) {
    ::close(feed[1]);
    ::close(progress[0]);
    (void)storage::write_from(target, feed[0], 1 << 20, true);
    ::_exit(0);
  }
  ::close(feed[0]);
  ::close(progress[1]);
  // 64 KiB is the usual capacity of a Linux pipe, so one write normally takes the whole chunk even
  // if the child has not started to read.
  const std::string chunk(64 * 1024, 'n');
  ASSERT_EQ(::write(feed[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // The writer has put the whole chunk into its temporary file and, with the feed still open
  // and short of the limit, waits for more: the kill lands in the middle of the copy.
  bool midway = false;
  // The size is checked before each wait, so a chunk written before the loop began still counts. A
  // wait that runs out after 60 s ends the loop with midway false.
  while (!(midway = written() == chunk.size()) && writes.wait(1, 60s)) {
  }
  ::kill(child, SIGKILL);
  // The child is reaped and the pipes are closed before the assertions, because a failing ASSERT
  // returns and would leave them behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(feed[1]);
  ::close(progress[0]);
  ASSERT_TRUE(midway) << "the writer never wrote the chunk; it has " << written() << " bytes";
  // Ended by the signal and not by _exit, so the writer was still at work when it was killed.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(file_text(target), "the installed image");
}

TEST(StorageSync, ReportsAFolderThatCannotBeOpened) {
  TempTree tree;
  EXPECT_TRUE(storage::sync(tree.root()).ok());
  EXPECT_EQ(storage::sync(tree / "missing").error(), "Cannot save update state durably.");
}

// Gives each test a new private directory inside a tree of its own. The work is done in SetUp
// because a fatal assertion cannot be used in a constructor.
class StorageLock : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_AS_ROOT();
    dir_ = tree_ / "halvenor/desktop";
    ASSERT_TRUE(storage::private_directory(dir_).ok());
  }
  // Makes the empty lock file in advance, so that another process can hold it before storage::lock
  // has run on it.
  fs::path lock_file(const char* name = "operation.lock") {
    put_file(dir_ / name, "");
    return dir_ / name;
  }
  TempTree tree_;
  fs::path dir_;
};

TEST_F(StorageLock, CreatesAnEmptyPrivateFileAndExcludesASecondHolderInProcess) {
  auto first = storage::lock(dir_, "operation.lock");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(file_mode(dir_ / "operation.lock"), 0600u);
  EXPECT_EQ(fs::file_size(dir_ / "operation.lock"), 0u);

  // The second attempt comes from the same process and is still refused. flock behaves like this,
  // since its lock belongs to the open file; fcntl record locks would let the same process in
  // again.
  auto second = storage::lock(dir_, "operation.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), busy);
  // The length is checked apart from the text, so that changing the message and the constant
  // together is still noticed.
  EXPECT_EQ(second.error().size(), 71u);

  // A moved lock is still held; destroying it frees the file.
  {
    // The lock passes from first to moved, and the end of the block releases it although first
    // still exists.
    storage::OperationLock moved = std::move(first).value();
    EXPECT_EQ(storage::lock(dir_, "operation.lock").error(), busy);
  }
  // The lock taken here is a temporary that ends with the statement, so the next call can take the
  // file again.
  EXPECT_TRUE(storage::lock(dir_, "operation.lock").ok());
  // Other names are independent.
  auto op = storage::lock(dir_, "operation.lock");
  EXPECT_TRUE(storage::lock(dir_, "updater.lock").ok());
}

TEST_F(StorageLock, IsExcludedByAHolderInAnotherProcess) {
  const auto path = lock_file("updater.lock");
  {
    LockHolder holder(path);
    EXPECT_EQ(storage::lock(dir_, "updater.lock").error(), busy);
    holder.release();
    // Freed at the end of the statement; if it were kept, the next call would find the file busy.
    EXPECT_TRUE(storage::lock(dir_, "updater.lock").ok());
  }
  // And the other way round: our lock keeps flock(1) out.
  auto ours = storage::lock(dir_, "updater.lock");
  ASSERT_TRUE(ours.ok());
  // LockHolder throws from its constructor when it cannot get the lock, so the exception is the
  // proof of exclusion.
  EXPECT_THROW(LockHolder{path}, std::runtime_error);
}

TEST_F(StorageLock, RefusesUnsafeLockFiles) {
  // Each of the first three files breaks a single rule: a lock file must be empty, closed to other
  // accounts and have one name. The folder and the symbolic link fail earlier, when they are
  // opened, and so give a different message.
  put_file(dir_ / "one-byte.lock", "x");
  put_file(dir_ / "readable.lock", "", 0644);
  put_file(dir_ / "linked.lock", "");
  fs::create_hard_link(dir_ / "linked.lock", tree_ / "second-name");
  fs::create_directories(dir_ / "folder.lock");
  ::chmod((dir_ / "folder.lock").c_str(), 0700);
  // An empty file just like the ones the lock accepts, so only the link in front of it can be the
  // reason for the refusal.
  put_file(tree_ / "target", "");
  fs::create_symlink(tree_ / "target", dir_ / "symlink.lock");

  for (const char* name : {"one-byte.lock", "readable.lock", "linked.lock"}) {
    EXPECT_EQ(storage::lock(dir_, name).error(), unsafe_lock) << name;
  }
  EXPECT_EQ(storage::lock(dir_, "folder.lock").error(), "Cannot open the desktop operation lock.");
  EXPECT_EQ(storage::lock(dir_, "symlink.lock").error(), "Cannot open the desktop operation lock.");
  // Nothing was changed: the one-byte file still has its byte.
  EXPECT_EQ(file_text(dir_ / "one-byte.lock"), "x");
}

TEST_F(StorageLock, ChecksTheDirectoryOnEveryCall) {
  ::chmod(dir_.c_str(), 0750);
  // SetUp had this directory accepted a moment ago, so the refusal shows that lock looks at the
  // mode again, and does so before creating its file.
  EXPECT_EQ(storage::lock(dir_, "operation.lock").error(), "Update data must be private to this account.");
  EXPECT_FALSE(fs::exists(dir_ / "operation.lock"));
  // A missing directory is created.
  EXPECT_TRUE(storage::lock(tree_ / "fresh/dir", "operation.lock").ok());
  EXPECT_EQ(file_mode(tree_ / "fresh/dir"), 0700u);
}

TEST_F(StorageLock, WaitLockRetriesUntilTheDeadline) {
  const auto path = lock_file("window.lock");
  LockHolder holder(path);

  // A limit of 0 makes one attempt and never waits: with an hour between attempts, a second
  // one would hold this call far past the test's time limit.
  EXPECT_EQ(native::wait_lock(dir_, "window.lock", 0s, 1h).error(), busy);

  // Busy all along: given up once the limit has passed, and not long after (the bound is
  // generous: it tells a wait that ends from one that goes on).
  const auto start = std::chrono::steady_clock::now();
  // 120 ms with 20 ms between attempts leaves room for about six tries. The lower bound below
  // shows that the call did not give up before its limit.
  EXPECT_EQ(native::wait_lock(dir_, "window.lock", 120ms, 20ms).error(), busy);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 120ms);
  EXPECT_LT(waited, 30s);

  // Released by the other process only after our first attempt found it busy: taken on a
  // later one.
  FileEvents attempts(path, IN_CLOSE);
  // The first failed attempt closes the lock file, and that close wakes this thread, so the
  // release cannot come before it. The 60 s bound keeps the thread from waiting forever.
  std::thread releaser([&] {
    attempts.wait(1, 60s);
    holder.release();
  });
  auto taken = native::wait_lock(dir_, "window.lock", 60s, 10ms);
  // The thread uses attempts and holder by reference and must end before they do; destroying a
  // thread that is still joinable would end the process.
  releaser.join();
  EXPECT_TRUE(taken.ok());
}

TEST_F(StorageLock, WaitLockGivesOtherFailuresAtOnce) {
  // The single byte makes the file unsafe, and waiting cannot change that, so a retry would be
  // pointless.
  put_file(dir_ / "handoff.lock", "x");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(native::wait_lock(dir_, "handoff.lock", 60s).error(), unsafe_lock);
  // A wait that retried would take its whole minute; one attempt takes milliseconds, so 15 s
  // is far above it however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(StorageLock, OperationLockUsesTheSessionDirectory) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  NEEDS_XDG_DATA_HOME(xdg);
  auto held = native::operation_lock();
  // held keeps the lock to the end of the test, so the second call below finds it busy. The lock
  // is the session's real one, so another operation running at the same time would make this fail.
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_TRUE(fs::exists(fs::path(xdg) / "halvenor/desktop/operation.lock"));
  EXPECT_EQ(native::operation_lock().error(), busy);
}

// Adds nothing to the fixture; the separate name only groups these tests.
class StorageInstallationId : public StorageLock {};

TEST_F(StorageInstallationId, IsCreatedOnceAndThenRead) {
  auto id = storage::installation_id(dir_);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file holds the 32 lowercase hex digits and nothing else, not even a newline.
  EXPECT_EQ(file_text(dir_ / "desktop-installation-id"), *id);
  EXPECT_EQ(file_mode(dir_ / "desktop-installation-id"), 0600u);
  EXPECT_EQ(storage::installation_id(dir_).value(), *id);
  EXPECT_EQ(temp_files_in(dir_), 0);
}

TEST_F(StorageInstallationId, RefusesAStoredIdThatIsNotRight) {
  const std::string valid = "0123456789abcdef0123456789abcdef";
  // Too long with its newline (33 bytes) or writable by the group means it cannot be read. Wrong
  // in letter case, mode or length means it is invalid; 0640 fails here although storage::read
  // accepts 0644. The last one has the right 32 bytes but is not valid UTF-8, and gets a message
  // of its own.
  struct Case {
    std::string content;
    mode_t mode;
    const char* expected;
  } cases[] = {
      {valid + "\n", 0600, "Cannot read the private installation ID. The current app was kept."},
      {valid, 0620, "Cannot read the private installation ID. The current app was kept."},
      {"0123456789ABCDEF0123456789abcdef", 0600,
       "The private installation ID is invalid. The current app was kept."},
      {valid, 0640, "The private installation ID is invalid. The current app was kept."},
      {"0123456789abcdef", 0600, "The private installation ID is invalid. The current app was kept."},
      {std::string(31, '0') + "\xff", 0600, "The installation ID is invalid."},
  };
  for (const auto& c : cases) {
    put_file(dir_ / "desktop-installation-id", c.content, c.mode);
    auto id = storage::installation_id(dir_);
    ASSERT_FALSE(id.ok()) << c.content;
    EXPECT_EQ(id.error(), c.expected) << c.content;
    EXPECT_EQ(file_text(dir_ / "desktop-installation-id"), c.content) << "never replaced";
  }
}

// The random source is an argument, so its failure can be produced at will. Nothing may be stored
// when it fails.
TEST_F(StorageInstallationId, ReportsARandomSourceThatFails) {
  auto id = storage::installation_id_with(dir_, [](unsigned char*, std::size_t) { return false; });
  EXPECT_EQ(id.error(), "Cannot create an installation ID.");
  EXPECT_FALSE(fs::exists(dir_ / "desktop-installation-id"));
}

TEST_F(StorageInstallationId, LosingTheRaceToAnotherCreatorKeepsTheirId) {
  const std::string theirs = "ffffffffffffffffffffffffffffffff";
  // The other process writes its ID between our read and our rename.
  auto id = storage::installation_id_with(dir_, [&](unsigned char* bytes, std::size_t count) {
    put_file(dir_ / "desktop-installation-id", theirs);
    std::fill(bytes, bytes + count, 0);
    return true;
  });
  // Saving an ID must not replace an existing file, unlike storage::write, or two processes could
  // go on with different IDs.
  EXPECT_EQ(id.error(), "Cannot save the installation ID.");
  EXPECT_EQ(file_text(dir_ / "desktop-installation-id"), theirs);
  EXPECT_EQ(temp_files_in(dir_), 0);
  // The next call reads the winner's ID, so the one that lost only has to ask again.
  EXPECT_EQ(storage::installation_id(dir_).value(), theirs);
}

TEST_F(StorageInstallationId, ProcessesCreatingAtOnceAgreeOnOneId) {
  constexpr int processes = 6;
  // The starting signal: nothing is ever written to it, and the children block in read until the
  // last write end is closed, which the parent does after the final fork.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < processes; ++i) {
    // Each child answers through a pipe of its own, so the texts cannot mix.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)::read(go[0], &c, 1);  // start together when the pipe closes
      auto id = storage::installation_id(dir_);
      // The '!' marks an error. An ID consists of hex digits and cannot begin with it, so one
      // stream serves both answers.
      const std::string text = id.ok() ? *id : "!" + id.error();
      (void)::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::set<std::string> ids;
  // Each answer is read to its end before the child is reaped. That end comes when the child
  // exits, because the parent closed its own write end right after the fork.
  for (auto [pid, fd] : children) {
    std::string text;
    char buffer[128];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    // Losing the race is allowed, but only with this message. A child that starts late finds the
    // stored ID and reads it, which counts as agreeing.
    if (text.rfind('!', 0) == 0) {
      EXPECT_EQ(text, "!Cannot save the installation ID.");
    } else {
      ids.insert(text);
    }
  }
  // Exactly one: at least one child must have succeeded, and those that did must have returned the
  // same ID.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(file_text(dir_ / "desktop-installation-id"), *ids.begin());
  EXPECT_EQ(storage::installation_id(dir_).value(), *ids.begin());
  EXPECT_EQ(temp_files_in(dir_), 0);
}
