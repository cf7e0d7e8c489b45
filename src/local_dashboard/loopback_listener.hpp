#pragma once
// Listening sockets for a "localhost" address. Clients resolve that name to both loopback
// addresses and many try [::1] first, so the port must be ours on 127.0.0.1 and on [::1]
// alike: a port held on one of them only leaves the other to any local account that binds
// it first, and that account then receives what the user's browser sends.
#include <cstdint>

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

// How many ports the system may offer before we give up finding one free on both loopbacks.
inline constexpr int kLoopbackPortAttempts = 8;

// Non-blocking, close-on-exec TCP listeners on 127.0.0.1 and [::1] at one port. With port 0
// the system chooses it on 127.0.0.1, and a choice that is already taken on [::1] is given
// back for another, up to `attempts` times; a given port is tried once. Fails with the
// system's error when the port cannot be had on both.
util::Result<LoopbackListeners> listen_on_loopbacks(std::uint16_t port = 0, int attempts = kLoopbackPortAttempts);

// Whether opening or binding an IPv6 socket on [::1] failed because the machine has no IPv6
// loopback at all (no IPv6 in the kernel, or none on the loopback interface).
bool no_ipv6_loopback(int error);

}  // namespace halvenor::local_dashboard
