#include "local_dashboard/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::local_dashboard {
namespace {

constexpr std::string_view kUnknownPeer = "The owner of the connection could not be found.";
constexpr const char* kTcpTable = "/proc/net/tcp";
constexpr int kListenState = 10;  // TCP_LISTEN as the kernel numbers it
constexpr long kReplyWaitMicros = 500000;

util::Result<Endpoint> endpoint(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return util::fail(util::last_os_error_text());
  if (addr.sin_family != AF_INET) return util::fail(std::string(kUnknownPeer));
  return Endpoint{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

// Asks the kernel for the one TCP socket bound to `peer` and connected to `local`.
// Gives the system's error when the diagnostics interface cannot be used at all, so the
// caller can try the table instead.
// The walk NLMSG_OK and NLMSG_NEXT make over a reply, in sizes that cannot go negative or
// run past the bytes received.
bool message_fits(const nlmsghdr* h, std::size_t left) {
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}

const nlmsghdr* next_message(const nlmsghdr* h, std::size_t& left) {
  const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
  left -= step;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) + step);
}

util::Result<uid_t> ask_socket_diagnostics(Endpoint peer, Endpoint local, bool& unavailable) {
  unavailable = false;
  util::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    unavailable = true;
    return util::fail(util::last_os_error_text());
  }
  timeval wait{0, kReplyWaitMicros};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(local.port);
  message.request.id.idiag_src[0] = htonl(peer.address);
  message.request.id.idiag_dst[0] = htonl(local.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    unavailable = true;
    return util::fail(util::last_os_error_text());
  }

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unavailable = true;
      return util::fail(n < 0 ? util::last_os_error_text() : std::string(kUnknownPeer));
    }
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); message_fits(h, left); h = next_message(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return util::fail(std::string(kUnknownPeer));
        // No such socket is an answer; anything else means the interface is not usable here.
        if (error->error == -ENOENT) return util::fail(std::string(kUnknownPeer));
        unavailable = true;
        return util::fail(util::os_error_text(-error->error));
      }
      if (h->nlmsg_type == NLMSG_DONE) return util::fail(std::string(kUnknownPeer));
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel's exact lookup falls back to a listener on the port; only the connected
      // socket itself may answer.
      if (found->idiag_state == kListenState || ntohs(found->id.idiag_sport) != peer.port ||
          ntohs(found->id.idiag_dport) != local.port || ntohl(found->id.idiag_src[0]) != peer.address ||
          ntohl(found->id.idiag_dst[0]) != local.address)
        return util::fail(std::string(kUnknownPeer));
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

// "0100007F:1F90" as the table writes an IPv4 end: the address in the machine's own byte
// order, the port in hexadecimal.
bool parse_table_endpoint(std::string_view text, Endpoint& out) {
  const std::size_t colon = text.find(':');
  if (colon != 8 || text.size() != 13) return false;
  std::uint32_t raw = 0;
  std::uint16_t port = 0;
  if (std::from_chars(text.data(), text.data() + 8, raw, 16).ptr != text.data() + 8) return false;
  if (std::from_chars(text.data() + 9, text.data() + 13, port, 16).ptr != text.data() + 13) return false;
  out.address = ntohl(raw);
  out.port = port;
  return true;
}

}  // namespace

util::Result<uid_t> owner_in_tcp_table(std::string_view table, Endpoint peer, Endpoint local) {
  std::size_t pos = table.find('\n');  // the first line names the columns
  while (pos != std::string_view::npos && pos < table.size()) {
    const std::size_t end = table.find('\n', pos + 1);
    std::istringstream line(std::string(table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1)));
    pos = end;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string slot, own, far, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(line >> slot >> own >> far >> state >> queues >> timer >> retransmits >> uid)) continue;
    Endpoint a, b;
    if (!parse_table_endpoint(own, a) || !parse_table_endpoint(far, b)) continue;
    if (state == "0A" || a.address != peer.address || a.port != peer.port || b.address != local.address ||
        b.port != local.port)
      continue;
    if (uid < 0) break;
    return static_cast<uid_t>(uid);
  }
  return util::fail(std::string(kUnknownPeer));
}

util::Result<uid_t> peer_owner(int connection) {
  auto peer = endpoint(connection, true);
  if (!peer) return peer.failure();
  auto local = endpoint(connection, false);
  if (!local) return local.failure();
  bool unavailable = false;
  auto owner = ask_socket_diagnostics(*peer, *local, unavailable);
  if (owner || !unavailable) return owner;
  std::ifstream in(kTcpTable);
  if (!in) return util::fail(std::string(kUnknownPeer));
  std::stringstream text;
  text << in.rdbuf();
  return owner_in_tcp_table(text.str(), *peer, *local);
}

}  // namespace halvenor::local_dashboard
