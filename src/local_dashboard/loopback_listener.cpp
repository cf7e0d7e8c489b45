#include "local_dashboard/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/os_error.hpp"
#include "util/random_bytes.hpp"

namespace halvenor::local_dashboard {
namespace {

constexpr std::uint32_t kLastPort = 65535;

enum class Loopback { ipv4, ipv6 };

Loopback other(Loopback side) { return side == Loopback::ipv4 ? Loopback::ipv6 : Loopback::ipv4; }

// A listener on the loopback address at the port (0: the system's choice), or -1 with errno
// set.
int listen_on(Loopback side, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (side == Loopback::ipv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  }
  util::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (side == Loopback::ipv6) {
    // Only [::1] itself: a socket that also took IPv4 would collide with our own 127.0.0.1.
    const int only = 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return -1;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
    return -1;
  return fd.release();
}

// The port a socket is bound to, or 0.
std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

LoopbackListeners pair(Loopback first_side, util::UniqueFd first, util::UniqueFd second, std::uint16_t port) {
  LoopbackListeners out;
  out.port = port;
  (first_side == Loopback::ipv4 ? out.ipv4 : out.ipv6) = std::move(first);
  (first_side == Loopback::ipv4 ? out.ipv6 : out.ipv4) = std::move(second);
  return out;
}

// How one try at a port went.
struct Try {
  enum class Outcome {
    found,      // both loopbacks, or 127.0.0.1 alone on a machine without an IPv6 loopback
    taken,      // the second loopback has the port in use: another port may do
    first_side, // the first loopback refused: in use, not ours to bind, or not there at all
  };
  Outcome outcome = Outcome::taken;
  int error = 0;
  LoopbackListeners listeners;
};

// One try at the port on both loopbacks, `first_side` first; with port 0 the system chooses
// it on that side. A port taken on the second side leaves the first side's socket bound in
// `refused`, so that the system does not offer it again.
Try try_port(Loopback first_side, std::uint16_t port, std::vector<util::UniqueFd>& refused) {
  Try out;
  util::UniqueFd first(listen_on(first_side, port));
  const std::uint16_t chosen = first ? bound_port(first.get()) : 0;
  if (chosen == 0) {
    out.outcome = Try::Outcome::first_side;
    out.error = errno;
    return out;
  }
  util::UniqueFd second(listen_on(other(first_side), chosen));
  out.error = second ? 0 : errno;
  // Nobody can bind [::1] on a machine without it, and no client can reach it there.
  if (second || (other(first_side) == Loopback::ipv6 && no_ipv6_loopback(out.error))) {
    out.outcome = Try::Outcome::found;
    out.listeners = pair(first_side, std::move(first), std::move(second), chosen);
    return out;
  }
  out.outcome = Try::Outcome::taken;
  refused.push_back(std::move(first));
  return out;
}

// A port drawn uniformly from those at or above kFirstUnreservedPort outside `ephemeral`
// (all of them when the range leaves none), or nothing without random bytes.
std::optional<std::uint16_t> random_port(const PortSearch& search) {
  const std::uint32_t lowest = kFirstUnreservedPort;
  const std::uint32_t first = std::max<std::uint32_t>(search.ephemeral.first, lowest);
  const std::uint32_t last = std::max<std::uint32_t>(search.ephemeral.last, lowest - 1);
  const std::uint32_t inside = first <= last ? last - first + 1 : 0;
  const std::uint32_t all = kLastPort - lowest + 1;
  const bool skip = inside < all;
  const std::uint32_t count = skip ? all - inside : all;
  unsigned char bytes[4];
  if (!search.random_bytes || !search.random_bytes(bytes, sizeof bytes)) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  // Fewer than 2^16 ports against 32 random bits: the remainder is as good as uniform.
  std::uint32_t port = lowest + value % count;
  if (skip && inside > 0 && port >= first) port += inside;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

bool no_ipv6_loopback(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL; }

std::optional<PortRange> parse_port_range(std::string_view text) {
  unsigned first = 0, last = 0;
  std::istringstream in{std::string(text)};
  if (!(in >> first >> last)) return std::nullopt;
  std::string rest;
  if (in >> rest) return std::nullopt;
  if (first == 0 || first > last || last > kLastPort) return std::nullopt;
  return PortRange{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

PortRange ephemeral_ports(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return parse_port_range(text.str()).value_or(kDefaultEphemeralPorts);
}

PortSearch PortSearch::from_system() {
  PortSearch search;
  search.ephemeral = ephemeral_ports();
  search.random_bytes = util::random_bytes;
  return search;
}

util::Result<LoopbackListeners> listen_on_loopbacks(const PortSearch& search) {
  std::vector<util::UniqueFd> refused;
  // The system's choices, on 127.0.0.1 and then on [::1], each kept only when the other
  // loopback has the port free too. A side where the system has no port left to give (or,
  // for [::1], a machine without it) is left for the next way.
  for (const Loopback side : {Loopback::ipv4, Loopback::ipv6}) {
    for (int attempt = 0; attempt < search.system_attempts; ++attempt) {
      Try t = try_port(side, 0, refused);
      if (t.outcome == Try::Outcome::found) return std::move(t.listeners);
      if (t.outcome == Try::Outcome::first_side &&
          (t.error == EADDRINUSE || (side == Loopback::ipv6 && no_ipv6_loopback(t.error))))
        break;
      if (t.error != EADDRINUSE) return util::fail(util::os_error_text(t.error));
    }
  }
  // Then ports at random, outside the range that the system hands out.
  for (int attempt = 0; attempt < search.random_attempts; ++attempt) {
    const auto port = random_port(search);
    if (!port) break;
    Try t = try_port(Loopback::ipv4, *port, refused);
    if (t.outcome == Try::Outcome::found) return std::move(t.listeners);
    // Taken, or one that an ordinary account may not bind on this system: another one.
    if (t.error != EADDRINUSE && t.error != EACCES) return util::fail(util::os_error_text(t.error));
  }
  return util::fail(util::os_error_text(EADDRINUSE));
}

util::Result<LoopbackListeners> listen_on_loopbacks(std::uint16_t port) {
  if (port == 0) return util::fail(util::os_error_text(EINVAL));
  std::vector<util::UniqueFd> refused;
  Try t = try_port(Loopback::ipv4, port, refused);
  if (t.outcome == Try::Outcome::found) return std::move(t.listeners);
  return util::fail(util::os_error_text(t.error));
}

}  // namespace halvenor::local_dashboard
