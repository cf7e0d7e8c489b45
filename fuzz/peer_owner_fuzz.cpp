// The kernel's accounts of a loopback connection, read to learn who is at its far end: the
// text of /proc/net/tcp or /proc/net/tcp6, or one datagram of the socket-diagnostics answer.
// The input is a byte whose low bit picks the reader, the two ends asked about (16 address
// bytes and a big-endian port each), a state byte and a 32-bit account, then the text or the
// datagram. The tables: an IPv4 end reads the same in the IPv6 table's mapped form, the first
// line that names the connection decides, and a line written as the kernel writes it names its
// account unless it is a listener. The datagram: a decision never depends on the bytes after
// it or on messages of no meaning before it, and a socket record written as the kernel writes
// it answers with its account unless it is a listener or names other ends. The same bytes are
// read as a list of the listeners on the local end's port: the two table forms agree, messages
// of no meaning change nothing, and a listener written as the kernel writes it is listed, an
// IPv6 one with whether it takes IPv6 only.
#include <cerrno>

#include "fuzz_support.hpp"
#include "../tests/local_dashboard/kernel_sockets.hpp"
#include "local_dashboard/peer_owner.hpp"

namespace dashboard = halvenor::local_dashboard;
using halvenor::fuzz::require;
using Kind = dashboard::DiagAnswer::Kind;

namespace {

constexpr std::size_t kHead = 1 + 2 * 18 + 1 + 4;
constexpr std::uint8_t kListen = 10;

dashboard::Endpoint end_from(const std::uint8_t* bytes) {
  dashboard::Endpoint end;
  std::memcpy(end.address.data(), bytes, 16);
  end.port = static_cast<std::uint16_t>(bytes[16] << 8 | bytes[17]);
  return end;
}

bool same(const halvenor::util::Result<uid_t>& a, const halvenor::util::Result<uid_t>& b) {
  return a.ok() == b.ok() && (!a || *a == *b) && (a || a.error() == b.error());
}

bool same(const halvenor::util::Result<std::vector<dashboard::ListeningSocket>>& a,
          const halvenor::util::Result<std::vector<dashboard::ListeningSocket>>& b) {
  return a.ok() == b.ok() && (!a || *a == *b) && (a || a.error() == b.error());
}

// Every listener named is on the port asked about.
bool all_on(const std::vector<dashboard::ListeningSocket>& found, std::uint16_t port) {
  for (const auto& l : found)
    if (l.local.port != port) return false;
  return true;
}

bool same(const dashboard::DiagAnswer& a, const dashboard::DiagAnswer& b) {
  return a.kind == b.kind && a.owner == b.owner && a.error == b.error;
}

// The table with every IPv4 end of the two address columns written in the IPv6 table's form.
std::string in_ipv6_form(std::string_view table) {
  std::string out;
  while (!table.empty()) {
    const std::size_t lf = table.find('\n');
    std::string_view line = table.substr(0, lf);
    table.remove_prefix(lf == std::string_view::npos ? table.size() : lf + 1);
    int field = 0;
    while (!line.empty()) {
      const std::size_t begin = line.find_first_not_of(' ');
      out.append(line.substr(0, begin == std::string_view::npos ? line.size() : begin));
      if (begin == std::string_view::npos) break;
      line.remove_prefix(begin);
      const std::size_t end = line.find(' ');
      const std::string_view word = line.substr(0, end);
      line.remove_prefix(word.size());
      if ((field == 1 || field == 2) && word.size() == 13 && word[8] == ':') out += "0000000000000000FFFF0000";
      out.append(word);
      ++field;
    }
    if (lf != std::string_view::npos) out += '\n';
  }
  return out;
}

void check_table(std::string_view table, dashboard::Endpoint peer, dashboard::Endpoint local, std::uint8_t state,
                 uid_t uid) {
  const auto owner = dashboard::owner_in_tcp_table(table, peer, local);
  require(same(dashboard::owner_in_tcp_table(in_ipv6_form(table), peer, local), owner));

  const bool ipv4 = dashboard::is_ipv4(peer) && dashboard::is_ipv4(local);
  if (owner) {
    // The first line that names the connection decides; lines after it change nothing.
    std::string longer(table);
    longer += "\n" + halvenor::test::table_line(1, peer, local, 1, *owner + 1, !ipv4);
    require(same(dashboard::owner_in_tcp_table(longer, peer, local), owner));
  }

  // A line as the kernel writes it, in each table it can appear in.
  for (const bool ipv6_table : {false, true}) {
    if (!ipv6_table && !ipv4) continue;
    const std::string header = ipv6_table ? halvenor::test::tcp6_table_header : halvenor::test::tcp_table_header;
    const std::string written = header + halvenor::test::table_line(0, peer, local, state, uid, ipv6_table);
    const auto read = dashboard::owner_in_tcp_table(written, peer, local);
    require(read.ok() == (state != kListen) && (!read || *read == uid));
    // The same line seen from the other end names no one, unless both ends are the same.
    if (peer != local) require(!dashboard::owner_in_tcp_table(written, local, peer));
  }

  const auto listeners = dashboard::listeners_in_tcp_table(table, local.port);
  require(same(dashboard::listeners_in_tcp_table(in_ipv6_form(table), local.port), listeners));
  require(!listeners || all_on(*listeners, local.port));
  for (const bool ipv6_table : {false, true}) {
    if (!ipv6_table && !dashboard::is_ipv4(local)) continue;
    const std::string header = ipv6_table ? halvenor::test::tcp6_table_header : halvenor::test::tcp_table_header;
    const auto read = dashboard::listeners_in_tcp_table(
        header + halvenor::test::table_line(0, local, dashboard::Endpoint{}, kListen, uid, ipv6_table), local.port);
    require(read && *read == std::vector<dashboard::ListeningSocket>{{local, uid}});
  }
}

void check_datagram(std::string_view datagram, dashboard::Endpoint peer, dashboard::Endpoint local, std::uint8_t state,
                    uid_t uid) {
  const dashboard::DiagAnswer answer = dashboard::read_diag_answer(datagram, peer, local);
  switch (answer.kind) {
    case Kind::owner:
      require(answer.error == 0);
      break;
    case Kind::unusable:
      require(answer.owner == 0 && answer.error >= 0 && answer.error != ENOENT);
      break;
    case Kind::absent:
    case Kind::incomplete:
      require(answer.owner == 0 && answer.error == 0);
      break;
  }
  // A message of no meaning before the datagram changes nothing; after a decision, neither
  // does anything that follows it.
  const std::string noop = halvenor::test::netlink_message(NLMSG_NOOP, "", 0);
  require(same(dashboard::read_diag_answer(noop + std::string(datagram), peer, local), answer));
  if (answer.kind != Kind::incomplete) {
    const std::string longer = std::string(datagram) + halvenor::test::socket_record(true, peer, local, 1, uid + 1);
    require(same(dashboard::read_diag_answer(longer, peer, local), answer));
  }

  // Records as the kernel writes them, from a socket of either family.
  const bool ipv4 = dashboard::is_ipv4(peer) && dashboard::is_ipv4(local);
  for (const bool ipv6_socket : {false, true}) {
    if (!ipv6_socket && !ipv4) continue;
    const std::string record = halvenor::test::socket_record(ipv6_socket, peer, local, state, uid);
    const dashboard::DiagAnswer read = dashboard::read_diag_answer(record, peer, local);
    if (state == kListen) {
      require(read.kind == Kind::absent);
    } else {
      require(read.kind == Kind::owner && read.owner == uid);
    }
    if (peer != local) require(dashboard::read_diag_answer(record, local, peer).kind == Kind::absent);
  }
  require(dashboard::read_diag_answer(halvenor::test::error_message(-ENOENT), peer, local).kind == Kind::absent);
  require(dashboard::read_diag_answer(halvenor::test::done_message(), peer, local).kind == Kind::absent);

  std::vector<dashboard::ListeningSocket> found, after_noop;
  const dashboard::DumpProgress progress = dashboard::read_listener_dump(datagram, local.port, 1, found);
  require(all_on(found, local.port));
  require(dashboard::read_listener_dump(noop + std::string(datagram), local.port, 1, after_noop) == progress &&
          after_noop == found);
  for (const bool ipv6_socket : {false, true}) {
    if (!ipv6_socket && !dashboard::is_ipv4(local)) continue;
    std::vector<dashboard::ListeningSocket> listed;
    const std::string whole = halvenor::test::socket_record(ipv6_socket, local, dashboard::Endpoint{}, kListen, uid) +
                              halvenor::test::done_message();
    require(dashboard::read_listener_dump(whole, local.port, 1, listed) == dashboard::DumpProgress::done &&
            listed == std::vector<dashboard::ListeningSocket>{{local, uid}});
    if (!ipv6_socket) continue;
    // An IPv6 listener's record as the kernel follows it with whether it takes IPv6 only.
    for (const bool only : {false, true}) {
      std::vector<dashboard::ListeningSocket> told;
      const std::string record =
          halvenor::test::socket_record(true, local, dashboard::Endpoint{}, kListen, uid, only) +
          halvenor::test::done_message();
      require(dashboard::read_listener_dump(record, local.port, 1, told) == dashboard::DumpProgress::done &&
              told == std::vector<dashboard::ListeningSocket>{{local, uid, only}});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHead) return 0;
  const dashboard::Endpoint peer = end_from(data + 1), local = end_from(data + 19);
  const std::uint8_t state = data[37];
  uid_t uid = 0;
  std::memcpy(&uid, data + 38, sizeof uid);
  const std::string_view rest = halvenor::fuzz::text_of(data + kHead, size - kHead);
  if (data[0] & 1) {
    check_datagram(rest, peer, local, state, uid);
  } else {
    check_table(rest, peer, local, state, uid);
  }
  return 0;
}
