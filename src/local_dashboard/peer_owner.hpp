#pragma once
// Who is on the other end of a loopback TCP connection. The sign-in address travels on a
// browser's command line, which every local account can read, so the listener must know
// which account connected before it reads a byte.
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::local_dashboard {

// One end of a TCP connection. The address is in IPv6 form, in network byte order; an IPv4
// address is held in its mapped form (::ffff:a.b.c.d), because the kernel names the same end
// either way depending on the family of the socket that asks.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;  // host byte order
  bool operator==(const Endpoint&) const = default;
};

// An IPv4 end, the address in host byte order.
Endpoint ipv4_endpoint(std::uint32_t address, std::uint16_t port);
// An IPv6 end, the address as its 16 bytes.
Endpoint ipv6_endpoint(const std::array<std::uint8_t, 16>& address, std::uint16_t port);
// The end that a socket address of either family names; nothing for any other family.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& address);
// Whether the address is an IPv4 one in mapped form.
bool is_ipv4(const Endpoint& end);

// The two ends of one accepted connection: the far one, and ours.
struct ConnectionEnds {
  Endpoint peer;
  Endpoint local;
};

// A TCP socket listening on this machine, with the account that owns it.
struct ListeningSocket {
  Endpoint local;
  uid_t owner = 0;
  // For an IPv6 socket, whether it takes IPv6 connections only, or IPv4 ones too through
  // mapped addresses (a dual-stack [::] is reached at 127.0.0.1 as well). Only the socket
  // diagnostics say; nothing when the source does not.
  std::optional<bool> ipv6_only;

  ListeningSocket() = default;
  ListeningSocket(Endpoint local, uid_t owner, std::optional<bool> ipv6_only = std::nullopt)
      : local(local), owner(owner), ipv6_only(ipv6_only) {}
  bool operator==(const ListeningSocket&) const = default;
};

// Finds the accounts that own the far ends of accepted TCP connections on this machine
// (either family, mapped IPv4 included), many at a time, from the kernel's socket diagnostics,
// else from its TCP tables. One diagnostics socket serves every lookup of its life, and a
// batch of connections is asked about in one datagram: the kernel answers while it takes the
// datagram, so the answers are read without waiting. A connection whose owner cannot be found
// gets a failure; nobody is taken for the user by default.
class PeerOwners {
 public:
  PeerOwners();
  // The owner of each connection's far end, in the order given.
  std::vector<util::Result<uid_t>> lookup(const std::vector<ConnectionEnds>& connections);
  // Every TCP socket of either family that listens on `port`, on any address, with its owner;
  // from the same sources. A failure when neither can give the whole list.
  util::Result<std::vector<ListeningSocket>> listeners_on(std::uint16_t port);

 private:
  // Asks the diagnostics socket for the listeners of one family; nothing when the interface
  // is not usable here.
  std::optional<std::vector<ListeningSocket>> dump_listeners(std::uint8_t family, std::uint16_t port);

  // Asks the diagnostics socket; connections it cannot answer for because the interface is not
  // usable here are marked in `unusable`.
  void ask_kernel(const std::vector<ConnectionEnds>& connections, std::vector<util::Result<uid_t>>& owners,
                  std::vector<bool>& unusable);

  util::UniqueFd diag_;
  std::uint32_t sequence_ = 0;
};

// Both ends of a connected socket; the system's error, or a failure for another family.
util::Result<ConnectionEnds> ends_of(int connection);

// The account that owns the socket at the far end of an accepted TCP connection, as
// PeerOwners finds it.
util::Result<uid_t> peer_owner(int connection);

// The owner of the socket whose own end is `peer` and whose far end is `local`, read from
// the text of /proc/net/tcp or /proc/net/tcp6. Listening sockets never match.
util::Result<uid_t> owner_in_tcp_table(std::string_view table, Endpoint peer, Endpoint local);

// The listeners on `port` in the text of /proc/net/tcp or /proc/net/tcp6; a failure when a
// line cannot be read, since a listener left out could be anyone's.
util::Result<std::vector<ListeningSocket>> listeners_in_tcp_table(std::string_view table, std::uint16_t port);

// The socket-diagnostics request (one netlink message, numbered `sequence`) for the TCP
// socket whose own end is `peer` and whose far end is `local`.
std::string diag_request(Endpoint peer, Endpoint local, std::uint32_t sequence = 1);

// What one datagram of the kernel's answer to `diag_request` says.
struct DiagAnswer {
  enum class Kind {
    owner,       // the connected socket itself answered; `owner` holds its account
    absent,      // the kernel has no such connection, or named another socket
    unusable,    // the interface refused the request; `error` holds the kernel's number
    incomplete,  // nothing decisive in this datagram: read the next one
  };
  Kind kind = Kind::incomplete;
  uid_t owner = 0;
  int error = 0;
};
DiagAnswer read_diag_answer(std::string_view datagram, Endpoint peer, Endpoint local);

// The socket-diagnostics request for every TCP socket of `family` (AF_INET or AF_INET6)
// listening on `port`, numbered `sequence`.
std::string listener_dump_request(std::uint8_t family, std::uint16_t port, std::uint32_t sequence = 1);

// How far one datagram of the kernel's answer to `listener_dump_request` takes the list.
enum class DumpProgress {
  more,      // read the next datagram
  done,      // the whole list has come
  unusable,  // the interface refused the request, or the answer cannot be read
};
// Adds the listeners on `port` that the datagram names to `found`, with whether each IPv6 one
// takes IPv6 only where the kernel says so, reading only the messages numbered `sequence`.
DumpProgress read_listener_dump(std::string_view datagram, std::uint16_t port, std::uint32_t sequence,
                                std::vector<ListeningSocket>& found);

}  // namespace halvenor::local_dashboard
