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
#include <string>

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
    held.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int only = 1;
    ::setsockopt(held.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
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
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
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
    say("", 0);
  }
  ::close(report[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  HALVENOR_NEEDS(WEXITSTATUS(status) != 77, "no private network namespace here: " + said);
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}
