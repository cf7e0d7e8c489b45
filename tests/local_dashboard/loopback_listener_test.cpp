#include "local_dashboard/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.hpp"
#include "other_account.hpp"
#include "support/needs.hpp"
#include "util/os_error.hpp"

using namespace halvenor::local_dashboard;
using namespace halvenor::test;
using halvenor::util::UniqueFd;

namespace {

std::uint16_t bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// Whether a connection by the route reaches `listener` (and is taken off it).
bool reaches(Route route, std::uint16_t port, int listener) {
  UniqueFd client(connect_by(route, port));
  if (!client) return false;
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return false;
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)).valid();
}

// A port that was free on both loopbacks a moment ago.
std::uint16_t free_port() {
  auto probe = listen_on_loopbacks();
  return probe ? probe->port : 0;
}

// Writes text to a file of /proc; false when that cannot be done.
bool write_proc(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Runs `body` in a child process inside a network namespace of its own, with its loopback up
// and the test's account mapped to the namespace's root. The body reports through `say`
// (text and exit status); 77 means the namespace could not be had. Gives the status and the
// text.
std::pair<int, std::string> in_private_network(const std::function<void(const std::function<void(const std::string&, int)>&)>& body) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {1, "no pipe"};
  const pid_t child = ::fork();
  if (child < 0) return {1, "no child"};
  if (child == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text, int status) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(status);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) say(std::string("unshare: ") + std::strerror(errno), 77);
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      say("cannot map the account in the namespace", 77);
    UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (::ioctl(control.get(), SIOCGIFFLAGS, &lo) != 0) say("SIOCGIFFLAGS failed", 1);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &lo) != 0) say("cannot bring the loopback up", 77);
    body(say);
    say("", 0);
  }
  ::close(report[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {1, said + " (the child did not exit)"};
  return {WEXITSTATUS(status), said};
}

// A socket bound, not listening, to the port on one loopback, as another account holding it
// would leave it; invalid when it cannot be had.
UniqueFd hold(Route side, std::uint16_t port) {
  UniqueFd fd(::socket(side == Route::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc = -1;
  if (side == Route::ipv4) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    const int only = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  return rc == 0 ? std::move(fd) : UniqueFd();
}

// Whether the socket listens on the loopback address of the family at the port.
bool listens_at(int fd, int family, std::uint16_t port) {
  int listening = 0;
  socklen_t size = sizeof listening;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != family)
    return false;
  if (family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    return v4->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(v4->sin_port) == port;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) && ntohs(v6->sin6_port) == port;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(LoopbackListeners, HoldOnePortOnBothLoopbacks) {
  auto listeners = listen_on_loopbacks();
  ASSERT_TRUE(listeners.ok()) << listeners.error();
  ASSERT_TRUE(listeners->ipv4 && listeners->ipv6);
  EXPECT_NE(listeners->port, 0);
  EXPECT_EQ(bound_port(listeners->ipv4.get()), listeners->port);
  EXPECT_EQ(bound_port(listeners->ipv6.get()), listeners->port);
  EXPECT_NE(::fcntl(listeners->ipv4.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(listeners->ipv6.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(reaches(Route::ipv4, listeners->port, listeners->ipv4.get()));
  EXPECT_TRUE(reaches(Route::mapped, listeners->port, listeners->ipv4.get()));
  EXPECT_TRUE(reaches(Route::ipv6, listeners->port, listeners->ipv6.get()));
}

// When [::1] is taken at the port, the port cannot be ours on both loopbacks: it is given up,
// whoever holds it.
TEST(LoopbackListeners, APortHeldOnIpv6ByAnyoneIsRefused) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  BrokerRequest request;
  request.op = BrokerRequest::Op::bind;
  request.route = Route::ipv6;
  request.port = port;
  auto theirs = ask_other_account(request);
  UniqueFd held = std::move(theirs.socket);
  if (!theirs.reached) {
    // No second account in this run: our own socket shows the same.
    held = hold(Route::ipv6, port);
    ASSERT_TRUE(held) << std::strerror(errno);
    ASSERT_EQ(::listen(held.get(), 1), 0);
  }
  ASSERT_TRUE(held) << "[::1] at " << port << " could not be taken for the test";

  const auto refused = listen_on_loopbacks(port);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), halvenor::util::os_error_text(EADDRINUSE));
  // The port stays free on 127.0.0.1: nothing was left bound there.
  EXPECT_FALSE(UniqueFd(connect_by(Route::ipv4, port)).valid());
  // A port chosen by the system is found elsewhere.
  const auto chosen = listen_on_loopbacks();
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_NE(chosen->port, port);
}

// A machine without an IPv6 loopback: nobody can bind [::1], so IPv4 alone is enough and the
// listener goes on without it. Shown in a network namespace of our own whose loopback has
// IPv6 switched off.
TEST(LoopbackListeners, WithoutAnIpv6LoopbackIpv4StandsAlone) {
  const auto [status, said] = in_private_network([](const auto& say) {
    if (!write_proc("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1")) say("cannot switch IPv6 off", 77);
    // Nobody can take [::1] here...
    UniqueFd thief(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    if (::bind(thief.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 || errno != EADDRNOTAVAIL)
      say("[::1] could be bound without an IPv6 loopback", 1);
    // ...so the listener stands on 127.0.0.1 alone, and serves there.
    auto listeners = listen_on_loopbacks();
    if (!listeners) say("no listener: " + listeners.error(), 1);
    if (listeners->ipv6) say("an IPv6 listener without an IPv6 loopback", 1);
    if (!reaches(Route::ipv4, listeners->port, listeners->ipv4.get())) say("127.0.0.1 is not served", 1);
  });
  HALVENOR_NEEDS(status != 77, "no private network namespace here: " + said);
  EXPECT_EQ(status, 0) << said;
}

// Another account may bind one loopback on every port the system hands out (two processes of
// one account can hold [::1] on all 28,232 of them). The search still finds a port free on both,
// outside that range, and fails closed only when every port it tries is taken. Shown with
// real sockets in a network namespace of our own whose ephemeral range is 16 ports wide.
TEST(LoopbackListeners, APortFreeOnBothLoopbacksIsFoundWhicheverPortsAreHeld) {
  constexpr PortRange kRange{50000, 50015};
  struct Held {
    Route side;
    std::uint16_t first, last, step;
    // Held as the client ends of connections (to a listener outside the range) rather than
    // by binds: every account's own connections keep working then.
    bool connected = false;
  };
  // Listeners on [::1] outside the range: the connections that hold it go to the first, and
  // the user's own connection, made while it is held, to the second.
  constexpr std::uint16_t kHoldingServer = 1100, kUsersServer = 1101;
  enum class Expect { in_range, outside_range, exactly, refused };
  struct Row {
    const char* name;
    std::vector<Held> held;
    Expect expect;
    std::vector<std::uint32_t> draws = {};  // random values in turn; none: the system's bytes
    std::uint16_t port = 0;                 // Expect::exactly
  };
  const Row rows[] = {
      {"nothing held", {}, Expect::in_range},
      {"the range held on [::1]", {{Route::ipv6, kRange.first, kRange.last, 1}}, Expect::outside_range},
      {"the range held on 127.0.0.1", {{Route::ipv4, kRange.first, kRange.last, 1}}, Expect::outside_range},
      {"the range held half on each loopback",
       {{Route::ipv6, kRange.first, kRange.last, 2}, {Route::ipv4, kRange.first + 1, kRange.last, 2}},
       Expect::outside_range},
      // The draws land on the first port above the range and on the last port of all.
      {"the range held on [::1], a draw right after it",
       {{Route::ipv6, kRange.first, kRange.last, 1}}, Expect::exactly, {kRange.first - 1024}, kRange.last + 1},
      {"the range held on [::1], the last draw",
       {{Route::ipv6, kRange.first, kRange.last, 1}}, Expect::exactly, {65535 - 1024 - 16}, 65535},
      // Every port tried is taken: nothing is handed out and nothing stays bound.
      {"the range and every port drawn held on [::1]",
       {{Route::ipv6, kRange.first, kRange.last, 1}, {Route::ipv6, 1024, 1024, 1}}, Expect::refused,
       std::vector<std::uint32_t>(64, 0)},
      {"the range held on [::1] and no random bytes", {{Route::ipv6, kRange.first, kRange.last, 1}}, Expect::refused,
       {}},
      // Last: its connections leave ports of the range waiting to close when it ends.
      {"the range held on [::1] by connected sockets", {{Route::ipv6, kRange.first, kRange.last, 1, true}},
       Expect::outside_range},
  };
  const auto listen_ipv6 = [](std::uint16_t port) {
    UniqueFd fd = hold(Route::ipv6, port);
    return fd && ::listen(fd.get(), 64) == 0 ? std::move(fd) : UniqueFd();
  };
  const auto [status, said] = in_private_network([&](const auto& say) {
    if (!write_proc(kEphemeralPortsFile, std::to_string(kRange.first) + " " + std::to_string(kRange.last)))
      say("cannot narrow the ephemeral range", 77);
    if (ephemeral_ports() != kRange) say("the ephemeral range reads otherwise", 1);
    std::string failures;
    for (const Row& row : rows) {
      std::vector<UniqueFd> held;
      for (const Held& h : row.held) {
        if (h.connected) {
          UniqueFd holding = listen_ipv6(kHoldingServer), users = listen_ipv6(kUsersServer);
          if (!holding || !users) say(std::string(row.name) + ": no listener to connect to", 1);
          for (std::uint32_t n = h.first; n <= h.last; n += h.step) {
            held.emplace_back(connect_by(h.side, kHoldingServer));
            const std::uint16_t port = held.back() ? bound_port(held.back().get()) : 0;
            if (port < h.first || port > h.last)
              say(std::string(row.name) + ": a connection left from port " + std::to_string(port), 1);
          }
          // The range is full for more of these connections, yet the user's own connect works.
          if (UniqueFd(connect_by(h.side, kHoldingServer)) || errno != EADDRNOTAVAIL)
            say(std::string(row.name) + ": the range is not held", 1);
          if (!UniqueFd(connect_by(h.side, kUsersServer)))
            say(std::string(row.name) + ": the user's own connection failed: " + std::strerror(errno), 1);
          held.push_back(std::move(holding));
          held.push_back(std::move(users));
          continue;
        }
        for (std::uint32_t port = h.first; port <= h.last; port += h.step) {
          held.push_back(hold(h.side, static_cast<std::uint16_t>(port)));
          if (!held.back()) say(std::string(row.name) + ": cannot hold " + std::to_string(port), 1);
        }
      }
      PortSearch search = PortSearch::from_system();
      std::size_t next = 0;
      const bool scripted = !row.draws.empty() || row.expect == Expect::refused;
      if (scripted) {
        search.random_bytes = [&](unsigned char* bytes, std::size_t count) {
          if (next >= row.draws.size() || count != sizeof(std::uint32_t)) return false;
          std::memcpy(bytes, &row.draws[next++], count);
          return true;
        };
      }
      const std::size_t before = open_descriptors();
      auto found = listen_on_loopbacks(search);
      std::string seen = found ? "port " + std::to_string(found->port) : found.error();
      bool good = false;
      switch (row.expect) {
        case Expect::in_range:
          good = found && found->port >= kRange.first && found->port <= kRange.last;
          break;
        case Expect::outside_range:
          good = found && (found->port < kRange.first || found->port > kRange.last);
          break;
        case Expect::exactly:
          good = found && found->port == row.port;
          break;
        case Expect::refused:
          good = !found && found.error() == halvenor::util::os_error_text(EADDRINUSE) && open_descriptors() == before;
          break;
      }
      // Connecting here would leave client ports of the narrow range behind for a while.
      if (found && !(listens_at(found->ipv4.get(), AF_INET, found->port) &&
                     listens_at(found->ipv6.get(), AF_INET6, found->port)))
        good = false, seen += " (not listening on both loopbacks)";
      if (!good) failures += std::string(row.name) + ": " + seen + "\n";
    }
    if (!failures.empty()) say(failures, 1);
  });
  HALVENOR_NEEDS(status != 77, "no private network namespace here: " + said);
  EXPECT_EQ(status, 0) << said;
}

TEST(LoopbackListeners, ReadsTheSystemsEphemeralRange) {
  const std::pair<const char*, std::optional<PortRange>> cases[] = {
      {"32768\t60999\n", PortRange{32768, 60999}},
      {"1024 65535", PortRange{1024, 65535}},
      {"50000 50000\n", PortRange{50000, 50000}},
      {"60999 32768", std::nullopt},
      {"0 100", std::nullopt},
      {"1024 65536", std::nullopt},
      {"32768", std::nullopt},
      {"32768 60999 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, range] : cases) EXPECT_EQ(parse_port_range(text), range) << text;
  EXPECT_EQ(ephemeral_ports("/nonexistent/ip_local_port_range"), kDefaultEphemeralPorts);
}
