#pragma once
// Who is on the other end of a loopback TCP connection. The sign-in address travels on a
// browser's command line, which every local account can read, so the listener must know
// which account connected before it reads a byte.
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace halvenor::local_dashboard {

// One end of an IPv4 connection, address and port in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// The account that owns the socket at the far end of an accepted IPv4 connection on this
// machine, from the kernel's socket diagnostics, else from its TCP table.
util::Result<uid_t> peer_owner(int connection);

// The owner of the socket whose own end is `peer` and whose far end is `local`, read from
// the text of /proc/net/tcp. Listening sockets never match.
util::Result<uid_t> owner_in_tcp_table(std::string_view table, Endpoint peer, Endpoint local);

}  // namespace halvenor::local_dashboard
