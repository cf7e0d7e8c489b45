#pragma once
// Listening sockets for a "localhost" address. Clients resolve that name to both loopback
// addresses and many try [::1] first, so the port must be ours on 127.0.0.1 and on [::1]
// alike: a port held on one of them only leaves the other to any local account that binds
// it first, and that account then receives what the user's browser sends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::local_dashboard {

struct LoopbackListeners {
  util::UniqueFd ipv4;
  // Empty when the machine has no IPv6 loopback: nobody can bind [::1] then, and no client
  // can reach it.
  util::UniqueFd ipv6;
  std::uint16_t port = 0;
};

// A range of ports, both ends included.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

// The range the system picks from for a socket bound to port 0 ("ephemeral" ports), as
// Linux ships it; used when the running system's cannot be read.
inline constexpr PortRange kDefaultEphemeralPorts{32768, 60999};
inline constexpr const char* kEphemeralPortsFile = "/proc/sys/net/ipv4/ip_local_port_range";
// Ports below this are the system's own; an ordinary account may not bind them.
inline constexpr std::uint16_t kFirstUnreservedPort = 1024;

// The two numbers as the system's file gives them ("32768\t60999\n").
std::optional<PortRange> parse_port_range(std::string_view text);
// The system's ephemeral range, or kDefaultEphemeralPorts when the file cannot be read.
PortRange ephemeral_ports(const char* path = kEphemeralPortsFile);

// How a port free on both loopbacks is looked for. Another local account can bind [::1] (or
// 127.0.0.1) on every port of the ephemeral range, and every port the system offers is then
// taken on the other loopback. So after the system's choices on either loopback come ports
// drawn at random outside that range: to keep the sign-in from ever starting, the other
// account has to hold every port above 1023, not only the ones the system hands out.
struct PortSearch {
  PortRange ephemeral = kDefaultEphemeralPorts;
  // Ports the system may offer on each loopback before we look elsewhere.
  int system_attempts = 8;
  // Random ports outside the ephemeral range tried after that.
  int random_attempts = 64;
  // Fills the buffer with random bytes; false when it cannot (no random port is tried then).
  std::function<bool(unsigned char* bytes, std::size_t count)> random_bytes;

  // The running system's range and random source.
  static PortSearch from_system();
};

// Non-blocking, close-on-exec TCP listeners on 127.0.0.1 and [::1] at one port, found as
// `search` says. Ports given back along the way stay bound until the search ends, so the
// system does not offer them again. Fails closed with the system's error ("Address already
// in use" when every port tried was taken) when no port can be had on both.
util::Result<LoopbackListeners> listen_on_loopbacks(const PortSearch& search = PortSearch::from_system());

// The same at exactly `port` (not 0); the system's error when it is taken on either loopback.
util::Result<LoopbackListeners> listen_on_loopbacks(std::uint16_t port);

// Whether opening or binding an IPv6 socket on [::1] failed because the machine has no IPv6
// loopback at all (no IPv6 in the kernel, or none on the loopback interface).
bool no_ipv6_loopback(int error);

}  // namespace halvenor::local_dashboard
