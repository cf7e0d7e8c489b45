#include "local_dashboard/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::local_dashboard {
namespace {

constexpr std::string_view kUnknownPeer = "The owner of the connection could not be found.";
constexpr std::string_view kUnknownListeners = "The listening sockets of the port could not be listed.";
// IPv6-mapped IPv4 sockets are listed with the IPv6 ones, so both tables are read.
constexpr const char* kTcpTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr int kListenState = 10;  // TCP_LISTEN as the kernel numbers it
constexpr long kReplyWaitMicros = 500000;
// Questions per datagram: their answers fit the socket's receive buffer with room to spare.
constexpr std::size_t kQuestionsPerDatagram = 32;
// Rounds of asking again for answers the kernel could not queue for us.
constexpr int kAskRounds = 3;
constexpr int kReceiveBuffer = 1 << 20;
// The kernel fills a datagram of a dump up to 32 KiB, whatever the reader asks for.
constexpr std::size_t kDumpDatagram = 32768;
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Endpoint mapped(const void* ipv4_bytes, std::uint16_t port) {
  Endpoint end;
  std::memcpy(end.address.data(), kMappedPrefix, sizeof kMappedPrefix);
  std::memcpy(end.address.data() + 12, ipv4_bytes, 4);
  end.port = port;
  return end;
}

util::Result<Endpoint> end_of(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return util::fail(util::last_os_error_text());
  const auto end = endpoint_of(addr);
  if (!end) return util::fail(std::string(kUnknownPeer));
  return *end;
}

// The end the kernel names in a diagnostics reply, in the family of the socket it found.
std::optional<Endpoint> reply_end(std::uint8_t family, const __be32 (&address)[4], __be16 port) {
  if (family == AF_INET) return mapped(&address[0], ntohs(port));
  if (family != AF_INET6) return std::nullopt;
  Endpoint end;
  std::memcpy(end.address.data(), address, 16);
  end.port = ntohs(port);
  return end;
}

// "0100007F:1F90" as /proc/net/tcp writes an end, "0000000000000000FFFF00000100007F:1F90" as
// /proc/net/tcp6 does: the address as 32-bit words in the machine's own byte order, the
// port in hexadecimal.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if ((colon != 8 && colon != 32) || text.size() != colon + 5) return std::nullopt;
  std::uint8_t bytes[16] = {};
  for (std::size_t word = 0; word < colon / 8; ++word) {
    const char* begin = text.data() + 8 * word;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(begin, begin + 8, value, 16);
    if (error != std::errc() || end != begin + 8) return std::nullopt;
    std::memcpy(bytes + 4 * word, &value, sizeof value);
  }
  std::uint16_t port = 0;
  const char* begin = text.data() + colon + 1;
  const auto [end, error] = std::from_chars(begin, begin + 4, port, 16);
  if (error != std::errc() || end != begin + 4) return std::nullopt;
  if (colon == 8) return mapped(bytes, port);
  Endpoint out;
  std::memcpy(out.address.data(), bytes, sizeof bytes);
  out.port = port;
  return out;
}

// The next field of a table line, fields being separated by runs of spaces.
std::string_view next_field(std::string_view& line) {
  const std::size_t begin = line.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  const std::size_t end = line.find(' ', begin);
  const std::string_view field = line.substr(begin, end == std::string_view::npos ? end : end - begin);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return field;
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A whole table, or nothing when it cannot be read.
std::optional<std::string> read_whole_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The kernel's word on whether a socket takes IPv6 only, from the attributes after a socket
// record: nothing inside when no attribute says, nothing at all when they cannot be walked.
std::optional<std::optional<bool>> ipv6_only_attribute(std::string_view attributes) {
  std::optional<bool> said;
  while (!attributes.empty()) {
    rtattr attribute;
    if (attributes.size() < sizeof attribute) return std::nullopt;
    std::memcpy(&attribute, attributes.data(), sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > attributes.size()) return std::nullopt;
    if ((attribute.rta_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && attribute.rta_len > sizeof attribute)
      said = attributes[RTA_LENGTH(0)] != 0;
    attributes.remove_prefix(std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), attributes.size()));
  }
  return said;
}

}  // namespace

Endpoint ipv4_endpoint(std::uint32_t address, std::uint16_t port) {
  const std::uint32_t wire = htonl(address);
  return mapped(&wire, port);
}

Endpoint ipv6_endpoint(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  Endpoint end;
  end.address = address;
  end.port = port;
  return end;
}

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    return mapped(&in.sin_addr.s_addr, ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    Endpoint end;
    std::memcpy(end.address.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

bool is_ipv4(const Endpoint& end) { return std::memcmp(end.address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0; }

std::string diag_request(Endpoint peer, Endpoint local, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message;
  std::memset(&message, 0, sizeof message);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  // An IPv4 connection is asked for as such, whatever family our own socket has: the kernel
  // finds it under IPv4 even when the far socket is an IPv6 one using a mapped address.
  const bool ipv4 = is_ipv4(peer) && is_ipv4(local);
  message.request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(local.port);
  const std::size_t offset = ipv4 ? 12 : 0;
  std::memcpy(message.request.id.idiag_src, peer.address.data() + offset, 16 - offset);
  std::memcpy(message.request.id.idiag_dst, local.address.data() + offset, 16 - offset);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

// Every header and body is copied out of the datagram before it is looked at, and each step
// is bounded by the bytes that remain, so any bytes at all can be walked.
DiagAnswer read_diag_answer(std::string_view datagram, Endpoint peer, Endpoint local) {
  const DiagAnswer absent{DiagAnswer::Kind::absent, 0, 0};
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    const std::size_t left = datagram.size() - offset;
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > left) break;
    const std::string_view body = datagram.substr(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);

    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      if (body.size() < sizeof error) return absent;
      std::memcpy(&error, body.data(), sizeof error);
      const int code = error.error < 0 && error.error != INT_MIN ? -error.error : 0;
      // No such socket is an answer; anything else means the interface is not usable here.
      if (code == ENOENT) return absent;
      return {DiagAnswer::Kind::unusable, 0, code};
    }
    if (header.nlmsg_type == NLMSG_DONE) return absent;
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && body.size() >= sizeof(inet_diag_msg)) {
      inet_diag_msg found;
      std::memcpy(&found, body.data(), sizeof found);
      const auto own = reply_end(found.idiag_family, found.id.idiag_src, found.id.idiag_sport);
      const auto far = reply_end(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport);
      // The kernel's exact lookup falls back to a listener on the port; only the connected
      // socket itself may answer.
      if (found.idiag_state == kListenState || !own || !far || *own != peer || *far != local) return absent;
      return {DiagAnswer::Kind::owner, static_cast<uid_t>(found.idiag_uid), 0};
    }
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
  }
  return {};
}

util::Result<uid_t> owner_in_tcp_table(std::string_view table, Endpoint peer, Endpoint local) {
  std::size_t pos = table.find('\n');  // the first line names the columns
  while (pos != std::string_view::npos && pos < table.size()) {
    const std::size_t end = table.find('\n', pos + 1);
    std::string_view line = table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view field[8];
    for (auto& f : field) f = next_field(line);
    const auto own = parse_table_endpoint(field[1]);
    const auto far = parse_table_endpoint(field[2]);
    if (!own || !far || field[3] == "0A" || *own != peer || *far != local) continue;
    const std::string_view owner = field[7];
    uid_t uid = 0;
    if (owner.empty()) break;
    const auto [stop, error] = std::from_chars(owner.data(), owner.data() + owner.size(), uid);
    if (error != std::errc() || stop != owner.data() + owner.size()) break;
    return uid;
  }
  return util::fail(std::string(kUnknownPeer));
}

util::Result<std::vector<ListeningSocket>> listeners_in_tcp_table(std::string_view table, std::uint16_t port) {
  const std::size_t header_end = table.find('\n');  // the first line names the columns
  if (header_end == std::string_view::npos) return util::fail(std::string(kUnknownListeners));
  std::vector<ListeningSocket> found;
  std::size_t pos = header_end + 1;
  while (pos < table.size()) {
    const std::size_t end = table.find('\n', pos);
    std::string_view line = table.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? table.size() : end + 1;
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view field[8];
    for (auto& f : field) f = next_field(line);
    const auto own = parse_table_endpoint(field[1]);
    uid_t uid = 0;
    const std::string_view owner = field[7];
    const auto [stop, error] = std::from_chars(owner.data(), owner.data() + owner.size(), uid);
    if (!own || field[3].size() != 2 || owner.empty() || error != std::errc() || stop != owner.data() + owner.size())
      return util::fail(std::string(kUnknownListeners));
    if (field[3] == "0A" && own->port == port) found.push_back({*own, uid});
  }
  return found;
}

std::string listener_dump_request(std::uint8_t family, std::uint16_t port, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message;
  std::memset(&message, 0, sizeof message);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kListenState;
  // The kernel leaves out listeners on other ports; the reader checks the port again.
  message.request.id.idiag_sport = htons(port);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

// Walked as read_diag_answer walks, but stricter: a list with a hole in it could hide anyone,
// so whatever cannot be read makes the whole answer unusable.
DumpProgress read_listener_dump(std::string_view datagram, std::uint16_t port, std::uint32_t sequence,
                                std::vector<ListeningSocket>& found) {
  std::size_t offset = 0;
  while (offset < datagram.size()) {
    const std::size_t left = datagram.size() - offset;
    nlmsghdr header;
    if (left < sizeof header) return DumpProgress::unusable;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > left) return DumpProgress::unusable;
    const std::string_view body = datagram.substr(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
    // A late answer to an earlier question of this socket.
    if (header.nlmsg_seq != sequence) continue;

    if (header.nlmsg_type == NLMSG_ERROR) return DumpProgress::unusable;
    if (header.nlmsg_type == NLMSG_DONE) {
      // The end may carry the error that cut the list short.
      int status = 0;
      if (body.size() >= sizeof status) std::memcpy(&status, body.data(), sizeof status);
      return status < 0 ? DumpProgress::unusable : DumpProgress::done;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (body.size() < sizeof(inet_diag_msg)) return DumpProgress::unusable;
    inet_diag_msg record;
    std::memcpy(&record, body.data(), sizeof record);
    const auto own = reply_end(record.idiag_family, record.id.idiag_src, record.id.idiag_sport);
    if (!own) return DumpProgress::unusable;
    const auto ipv6_only = ipv6_only_attribute(body.substr(std::min(body.size(), NLMSG_ALIGN(sizeof record))));
    if (!ipv6_only) return DumpProgress::unusable;
    if (record.idiag_state == kListenState && own->port == port)
      found.push_back({*own, static_cast<uid_t>(record.idiag_uid),
                       record.idiag_family == AF_INET6 ? *ipv6_only : std::nullopt});
  }
  return DumpProgress::more;
}

PeerOwners::PeerOwners() : diag_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (!diag_) return;
  timeval wait{0, kReplyWaitMicros};
  (void)::setsockopt(diag_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Room for a whole batch of answers; the system may grant less, which costs a round more.
  (void)::setsockopt(diag_.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
}

void PeerOwners::ask_kernel(const std::vector<ConnectionEnds>& connections, std::vector<util::Result<uid_t>>& owners,
                            std::vector<bool>& unusable) {
  std::vector<bool> answered(connections.size(), false);
  if (!diag_) {
    unusable.assign(connections.size(), true);
    return;
  }
  const sockaddr_nl kernel{AF_NETLINK, 0, 0, 0};
  char buffer[8192];
  for (std::size_t start = 0; start < connections.size(); start += kQuestionsPerDatagram) {
    const std::size_t end = std::min(connections.size(), start + kQuestionsPerDatagram);
    for (int round = 0; round < kAskRounds; ++round) {
      // Numbered afresh each round, so that a late answer of an earlier round is never
      // taken for another connection's.
      const std::uint32_t first = sequence_ + 1;
      std::string datagram;
      for (std::size_t i = start; i < end; ++i) {
        const auto number = first + static_cast<std::uint32_t>(i - start);
        if (!answered[i]) datagram += diag_request(connections[i].peer, connections[i].local, number);
      }
      sequence_ += static_cast<std::uint32_t>(end - start);
      if (datagram.empty()) break;
      if (::sendto(diag_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                   sizeof kernel) < 0) {
        for (std::size_t i = start; i < end; ++i) unusable[i] = !answered[i];
        break;
      }
      // Every answer is queued by now, unless the queue ran over (those are asked again in
      // the next round). One wait, for a kernel that would answer later.
      auto all_answered = [&] {
        return std::all_of(answered.begin() + static_cast<std::ptrdiff_t>(start),
                           answered.begin() + static_cast<std::ptrdiff_t>(end), [](bool a) { return a; });
      };
      bool overrun = false, waited = false;
      while (!all_answered()) {
        const ssize_t n = ::recv(diag_.get(), buffer, sizeof buffer, waited ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
          overrun = true;
          continue;
        }
        if (n <= 0) {
          if (overrun || waited) break;
          waited = true;
          continue;
        }
        // One or more messages; each names its question by its number.
        std::string_view rest(buffer, static_cast<std::size_t>(n));
        while (rest.size() >= sizeof(nlmsghdr)) {
          nlmsghdr header;
          std::memcpy(&header, rest.data(), sizeof header);
          if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > rest.size()) break;
          const std::string_view message = rest.substr(0, header.nlmsg_len);
          rest.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), rest.size()));
          if (header.nlmsg_seq < first || header.nlmsg_seq - first >= end - start) continue;
          const std::size_t i = start + (header.nlmsg_seq - first);
          if (answered[i]) continue;
          const DiagAnswer answer = read_diag_answer(message, connections[i].peer, connections[i].local);
          switch (answer.kind) {
            case DiagAnswer::Kind::owner:
              owners[i] = answer.owner;
              break;
            case DiagAnswer::Kind::absent:
              owners[i] = util::fail(std::string(kUnknownPeer));
              break;
            case DiagAnswer::Kind::unusable:
              unusable[i] = true;
              break;
            case DiagAnswer::Kind::incomplete:
              continue;
          }
          answered[i] = true;
        }
      }
      if (!overrun) break;
    }
    // No answer at all: the interface is not working here, so the tables will tell.
    for (std::size_t i = start; i < end; ++i) unusable[i] = unusable[i] || !answered[i];
  }
}

std::vector<util::Result<uid_t>> PeerOwners::lookup(const std::vector<ConnectionEnds>& connections) {
  std::vector<util::Result<uid_t>> owners(connections.size(), util::fail(std::string(kUnknownPeer)));
  std::vector<bool> unusable(connections.size(), false);
  ask_kernel(connections, owners, unusable);
  if (std::find(unusable.begin(), unusable.end(), true) == unusable.end()) return owners;
  // Where the diagnostics interface cannot be used, the tables, read once for the batch.
  const std::string tables[] = {read_table(kTcpTables[0]), read_table(kTcpTables[1])};
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!unusable[i]) continue;
    for (const std::string& table : tables) {
      auto listed = owner_in_tcp_table(table, connections[i].peer, connections[i].local);
      if (listed) {
        owners[i] = std::move(listed);
        break;
      }
    }
  }
  return owners;
}

std::optional<std::vector<ListeningSocket>> PeerOwners::dump_listeners(std::uint8_t family, std::uint16_t port) {
  if (!diag_) return std::nullopt;
  const std::uint32_t number = ++sequence_;
  const std::string request = listener_dump_request(family, port, number);
  const sockaddr_nl kernel{AF_NETLINK, 0, 0, 0};
  if (::sendto(diag_.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::nullopt;
  std::vector<ListeningSocket> found;
  std::vector<char> buffer(kDumpDatagram);
  for (;;) {
    // Waits at most the socket's receive time-out for each part of the list.
    const ssize_t n = ::recv(diag_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more (or an overrun that lost a part, or a cut datagram): the list is not whole.
    if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) return std::nullopt;
    switch (read_listener_dump(std::string_view(buffer.data(), static_cast<std::size_t>(n)), port, number, found)) {
      case DumpProgress::done:
        return found;
      case DumpProgress::unusable:
        return std::nullopt;
      case DumpProgress::more:
        break;
    }
  }
}

util::Result<std::vector<ListeningSocket>> PeerOwners::listeners_on(std::uint16_t port) {
  auto four = dump_listeners(AF_INET, port);
  auto six = four ? dump_listeners(AF_INET6, port) : std::nullopt;
  if (four && six) {
    four->insert(four->end(), six->begin(), six->end());
    return std::move(*four);
  }
  // Where the diagnostics interface cannot be used, the tables; each must be read whole. The
  // IPv6 table is missing only where the system has no IPv6, and nothing listens there then.
  std::vector<ListeningSocket> all;
  for (const char* path : kTcpTables) {
    std::error_code error;
    if (path == kTcpTables[1] && !std::filesystem::exists(path, error) && !error) continue;
    const auto text = read_whole_table(path);
    if (!text) return util::fail(std::string(kUnknownListeners));
    auto listed = listeners_in_tcp_table(*text, port);
    if (!listed) return listed.failure();
    all.insert(all.end(), listed->begin(), listed->end());
  }
  return all;
}

util::Result<ConnectionEnds> ends_of(int connection) {
  auto peer = end_of(connection, true);
  if (!peer) return peer.failure();
  auto local = end_of(connection, false);
  if (!local) return local.failure();
  return ConnectionEnds{*peer, *local};
}

util::Result<uid_t> peer_owner(int connection) {
  auto ends = ends_of(connection);
  if (!ends) return ends.failure();
  return std::move(PeerOwners().lookup({*ends}).front());
}

}  // namespace halvenor::local_dashboard
