#pragma once
// What happens to a file, seen through inotify: a test that must act after another process or
// thread has touched a file (a lock attempt closed, a record written) waits for that event
// instead of sleeping for a time that a slow machine may not keep.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace halvenor::test {

class FileEvents {
 public:
  // Watches `path`, a file or a folder (then for the entries in it), for the events in `mask`
  // from now on.
  FileEvents(const std::filesystem::path& path, std::uint32_t mask) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), mask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Blocks until `count` more events were seen, counting only those for the entry `name` when
  // one is given (a watched folder names the entry of each event); false when `limit` passed
  // first or the watch could not be set up. Events that arrive together with the last one
  // counted are used up with it.
  bool wait(int count, std::chrono::milliseconds limit, std::string_view name = {}) {
    return wait_unless(count, limit, -1, name);
  }
  // The same, false as soon as the descriptor `ended` is readable (a process that ended, which
  // will never cause the events awaited).
  bool wait_unless(int count, std::chrono::milliseconds limit, int ended, std::string_view name = {}) {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p[2] = {{fd_, POLLIN, 0}, {ended, POLLIN, 0}};
      if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) < 1) return false;
      if (p[0].revents == 0) return false;  // only `ended`
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string_view entry = event->len > 0 ? std::string_view(event->name) : std::string_view();
        if (name.empty() || entry == name) --count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace halvenor::test
