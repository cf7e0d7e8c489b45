#pragma once
// Test helpers for the updater's file tests: a private temporary folder under $TMPDIR, small
// files with a given mode, a lock held by another process through flock(1), and who holds a
// lock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace halvenor::test {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/halvenor-updater.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    // Restore search and write bits that a test took away so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_;
};

inline void put_file(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t file_mode(const fs::path& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Names in `dir` that start with ".tmp" (leftovers of atomic writes).
inline int temp_files_in(const fs::path& dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().native().rfind(".tmp", 0) == 0) ++count;
  }
  return count;
}

// Holds an exclusive flock on an existing file from another process (flock(1)) until destroyed.
// The file must exist already: flock(1) would create it 0644, which the updater refuses.
class LockHolder {
 public:
  // `at_once`: a lock held elsewhere is an error (thrown); `when_free`: waits for it, as a
  // program that starts while someone briefly tries the lock would.
  enum Take { at_once, when_free };

  explicit LockHolder(const fs::path& file, Take take = at_once) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Never the test's own output, and a group of its own (flock, sh and cat).
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string path = file.native();
    std::vector<const char*> argv = {"flock", "--exclusive"};
    if (take == at_once) argv.push_back("--nonblock");
    argv.insert(argv.end(), {path.c_str(), "sh", "-c", "echo held; exec cat >/dev/null", nullptr});
    int rc = ::posix_spawn(&pid_, "/usr/bin/flock", &actions, &attr,
                           const_cast<char* const*>(argv.data()), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start flock");
    char buffer[5] = {};
    std::size_t got = 0;
    while (got < sizeof buffer) {
      ssize_t n = ::read(out[0], buffer + got, sizeof buffer - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    if (std::string(buffer, got) != "held\n") {
      release();
      throw std::runtime_error("flock(1) did not take the lock");
    }
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Lets the holder exit (closing its input ends cat, then flock) and reaps it.
  void release() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// The flock(2) locks on `file` as /proc/locks lists them: the processes that hold one, and how
// many wait for one. Looking takes no lock, so it never meets a process that probes the lock.
struct FlockUse {
  std::vector<pid_t> holders;
  int waiting = 0;
};
inline FlockUse flock_use(const fs::path& file) {
  FlockUse use;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return use;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 123 fe:00:456 0 EOF", a waiter with "->" before "FLOCK".
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    const bool waits = words.size() > 1 && words[1] == "->";
    const std::size_t at = waits ? 2 : 1;
    if (words.size() < at + 5 || words[at] != "FLOCK" || words[at + 4] != device) continue;
    if (waits) {
      ++use.waiting;
    } else {
      use.holders.push_back(static_cast<pid_t>(std::stol(words[at + 3])));
    }
  }
  return use;
}

}  // namespace halvenor::test
