#pragma once
// Client and listening ends on the loopback interface for the sign-in tests and the second
// account's broker, in each shape a client or a listener may take.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace halvenor::test {

enum class Route : std::uint8_t {
  ipv4,        // an IPv4 socket to 127.0.0.1
  ipv6,        // an IPv6 socket to [::1]
  mapped,      // an IPv6 socket that also takes IPv4, to ::ffff:127.0.0.1
};

inline const char* route_name(Route route) {
  switch (route) {
    case Route::ipv4: return "127.0.0.1";
    case Route::ipv6: return "[::1]";
    case Route::mapped: return "[::ffff:127.0.0.1]";
  }
  return "?";
}

// The route's address on the port (or, with `wildcard`, its family's wildcard address), and
// its length. An IPv6 socket is made IPv6-only for `ipv6` and dual-stack for `mapped`.
inline socklen_t route_address(int fd, Route route, std::uint16_t port, bool wildcard, sockaddr_storage& storage) {
  storage = {};
  if (route == Route::ipv4) {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return sizeof addr;
  }
  const int only = route == Route::ipv6 ? 1 : 0;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  if (wildcard) {
    addr.sin6_addr = in6addr_any;
  } else if (route == Route::ipv6) {
    addr.sin6_addr = in6addr_loopback;
  } else {
    addr.sin6_addr.s6_addr[10] = addr.sin6_addr.s6_addr[11] = 0xff;
    addr.sin6_addr.s6_addr[12] = 127;
    addr.sin6_addr.s6_addr[15] = 1;
  }
  return sizeof addr;
}

// Closes the socket keeping errno, for the failure paths below.
inline int close_keeping_errno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// A socket to the port by the route, connected (or, when `wait` is false, connecting), or
// -1 with errno set.
inline int connect_by(Route route, std::uint16_t port, bool wait = true) {
  const int fd = ::socket(route == Route::ipv4 ? AF_INET : AF_INET6,
                          SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_storage addr;
  const socklen_t length = route_address(fd, route, port, false, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 && !(!wait && errno == EINPROGRESS))
    return close_keeping_errno(fd);
  return fd;
}

// A socket bound to the port at the route's address and, unless `listening` is false,
// listening there; or -1 with errno set. `wildcard` binds the family's wildcard address instead
// (for `mapped`, [::] taking IPv4 too; for `ipv6`, [::] for IPv6 only); the two reuse options
// are those a port thief would try. A socket bound without listening keeps the address from
// others and may start listening at any later moment.
inline int listen_by(Route route, std::uint16_t port, bool wildcard = false, bool reuse_address = false,
                     bool reuse_port = false, bool listening = true) {
  const int fd = ::socket(route == Route::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse_address) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuse_port) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_storage addr;
  const socklen_t length = route_address(fd, route, port, wildcard, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || (listening && ::listen(fd, 16) != 0))
    return close_keeping_errno(fd);
  return fd;
}

// A connected socket to the port on 127.0.0.1, or -1.
inline int connect_loopback(std::uint16_t port) { return connect_by(Route::ipv4, port); }

}  // namespace halvenor::test
