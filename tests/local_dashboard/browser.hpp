#pragma once
// The user's real browser for the sign-in tests, and the local site it meets: a start page
// that sends it on to the hand-off address (so the test knows when the browser, already up,
// begins to connect), and the dashboard that the hand-off redirects to, which records the
// request that arrives signed in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/console_process.hpp"
#include "local_dashboard/loopback_listener.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::test {

using Clock = std::chrono::steady_clock;

// Debian's Chromium, headless with a fresh profile, opening one address the way a link from
// the desktop does: it resolves "localhost" itself and tries [::1] first. Ended, with every
// process it started, when the test lets go of it.
class Browser {
 public:
  static constexpr const char* kProgram = "/usr/bin/chromium";
  static bool installed() { return ::access(kProgram, X_OK) == 0; }

  // `then_exit`: it prints the page it ends on and exits once that page has loaded (or failed
  // to), so a test can wait for the whole journey.
  explicit Browser(const std::string& address, bool then_exit = false)
      : profile_(testing::scratch_directory("browser-profile")),
        process_(arguments(address, then_exit), {}, kProgram) {}

  ~Browser() {
    process_.kill_now();
    // Helpers of its group that were not our children are reaped elsewhere; wait until none
    // is left before removing the profile they write to.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (process_.started() && ::kill(-process_.pid(), 0) == 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool started() const { return !profile_.empty() && process_.started(); }
  // Waits until the browser exits or the limit passes; none on the limit.
  std::optional<testing::Exited> wait_for(std::chrono::milliseconds limit) { return process_.wait_for(limit); }

 private:
  std::vector<std::string> arguments(const std::string& address, bool then_exit) const {
    std::vector<std::string> words{"--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--no-first-run",
                                   "--user-data-dir=" + profile_.string()};
    if (then_exit) words.push_back("--dump-dom");
    words.push_back(address);
    return words;
  }

  std::filesystem::path profile_;
  testing::ConsoleProcess process_;
};

// The local site on both loopbacks at one port (or on the listeners given, whoever owns them).
// "GET /start" is answered with a redirect to the address given by `send_start_to`; each
// "GET /" is recorded and answered with a page.
// Every connection is read side by side: browsers open spare ones that never send.
class Site {
 public:
  struct Visit {
    Clock::time_point at;
    std::string head;
    bool over_ipv6 = false;  // taken on the IPv6 listener
  };

  Site() {
    auto listeners = local_dashboard::listen_on_loopbacks();
    if (listeners) serve(std::move(listeners).value());
  }
  explicit Site(local_dashboard::LoopbackListeners listeners) { serve(std::move(listeners)); }

  ~Site() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::uint16_t port() const { return listeners_.port; }
  std::string address(const std::string& path) const { return "http://localhost:" + std::to_string(port()) + path; }

  void send_start_to(const std::string& target) {
    std::lock_guard lock(mutex_);
    start_target_ = target;
  }

  // When the start page was answered, once it was, within `limit`.
  std::optional<Clock::time_point> wait_started(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return started_.has_value(); });
    return started_;
  }

  // The first request for "/", once it came, within `limit`.
  std::optional<Visit> wait_visit(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return visit_.has_value(); });
    return visit_;
  }

 private:
  struct Connection {
    util::UniqueFd fd;
    std::string head;
    bool over_ipv6 = false;
  };

  void serve(local_dashboard::LoopbackListeners listeners) {
    listeners_ = std::move(listeners);
    // Each is drained of its waiting connections without blocking.
    for (const int fd : {listeners_.ipv4.get(), listeners_.ipv6.get()})
      if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> watched = {{stop_.get(), POLLIN, 0},
                                     {listeners_.ipv4.get(), POLLIN, 0},
                                     {listeners_.ipv6.get(), POLLIN, 0}};
      for (const auto& c : connections) watched.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      if (watched[0].revents) return;
      for (int i = 1; i <= 2; ++i) {
        if (!watched[i].revents) continue;
        for (int fd; (fd = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
          connections.push_back({util::UniqueFd(fd), {}, i == 2});
      }
      for (std::size_t j = 0; j + 3 < watched.size(); ++j) {
        if (!watched[j + 3].revents) continue;
        Connection& c = connections[j];
        char buf[4096];
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          c.fd.reset();
          continue;
        }
        c.head.append(buf, static_cast<std::size_t>(n));
        if (c.head.find("\r\n\r\n") == std::string::npos) continue;
        answer(c);
        c.fd.reset();
      }
      std::erase_if(connections, [](const Connection& c) { return !c.fd; });
    }
  }

  void answer(Connection& c) {
    const auto now = Clock::now();
    std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    {
      std::lock_guard lock(mutex_);
      if (c.head.starts_with("GET /start ") && !start_target_.empty()) {
        response = "HTTP/1.1 303 See Other\r\nLocation: " + start_target_ +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (!started_) started_ = now;
      } else if (c.head.starts_with("GET / ")) {
        response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nsigned in";
        if (!visit_) visit_ = Visit{now, c.head, c.over_ipv6};
      }
    }
    changed_.notify_all();
    (void)::send(c.fd.get(), response.data(), response.size(), MSG_NOSIGNAL);
  }

  local_dashboard::LoopbackListeners listeners_;
  util::UniqueFd stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string start_target_;
  std::optional<Clock::time_point> started_;
  std::optional<Visit> visit_;
};

}  // namespace halvenor::test
