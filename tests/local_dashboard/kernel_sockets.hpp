#pragma once
// The kernel's accounts of TCP sockets, written as the kernel writes them: lines of
// /proc/net/tcp and /proc/net/tcp6, and socket-diagnostics messages. The peer-owner tests and
// its fuzz target build their inputs with these.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "local_dashboard/peer_owner.hpp"

namespace halvenor::test {

inline constexpr const char* tcp_table_header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
inline constexpr const char* tcp6_table_header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// An end as a table writes it: the address as 32-bit words in the machine's byte order (one
// word in the IPv4 table, the last of the mapped form), the port in hexadecimal.
inline std::string table_end(const local_dashboard::Endpoint& end, bool ipv6_table) {
  std::string out;
  char word[9];
  for (std::size_t i = ipv6_table ? 0 : 3; i < 4; ++i) {
    std::uint32_t value = 0;
    std::memcpy(&value, end.address.data() + 4 * i, sizeof value);
    std::snprintf(word, sizeof word, "%08X", value);
    out += word;
  }
  char port[6];
  std::snprintf(port, sizeof port, ":%04X", end.port);
  return out + port;
}

inline std::string table_line(int slot, const local_dashboard::Endpoint& own, const local_dashboard::Endpoint& far,
                              unsigned state, uid_t uid, bool ipv6_table) {
  char head[16], tail[128];
  std::snprintf(head, sizeof head, "%4d: ", slot);
  std::snprintf(tail, sizeof tail, " %02X 00000000:00000000 00:00000000 00000000 %5u        0 %d 1 0000000000000000 20 4 30 10 -1\n",
                state & 0xffu, static_cast<unsigned>(uid), 40000 + slot);
  return head + table_end(own, ipv6_table) + " " + table_end(far, ipv6_table) + tail;
}

// One netlink message around the body, padded as the kernel pads it; a length field other
// than the true one when it is given.
inline std::string netlink_message(std::uint16_t type, const void* body, std::size_t size,
                                   std::uint32_t length_field = 0) {
  nlmsghdr header{};
  header.nlmsg_len = length_field ? length_field : static_cast<std::uint32_t>(NLMSG_LENGTH(size));
  header.nlmsg_type = type;
  header.nlmsg_seq = 1;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(static_cast<const char*>(body), size);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// The record of one socket: an IPv4 socket names its ends in the first word, an IPv6 one
// (a mapped IPv4 address included) in all four. The kernel follows a listening IPv6 socket's
// record with whether it takes IPv6 only; `ipv6_only` adds that attribute.
inline std::string socket_record(bool ipv6_socket, const local_dashboard::Endpoint& own,
                                 const local_dashboard::Endpoint& far, std::uint8_t state, uid_t uid,
                                 std::optional<bool> ipv6_only = std::nullopt) {
  inet_diag_msg record{};
  record.idiag_family = ipv6_socket ? AF_INET6 : AF_INET;
  record.idiag_state = state;
  record.id.idiag_sport = htons(own.port);
  record.id.idiag_dport = htons(far.port);
  const std::size_t offset = ipv6_socket ? 0 : 12;
  std::memcpy(record.id.idiag_src, own.address.data() + offset, 16 - offset);
  std::memcpy(record.id.idiag_dst, far.address.data() + offset, 16 - offset);
  record.id.idiag_cookie[0] = 0x1234;
  record.idiag_uid = uid;
  record.idiag_inode = 40000;
  std::string body(reinterpret_cast<const char*>(&record), sizeof record);
  if (ipv6_only) {
    const rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(1)), INET_DIAG_SKV6ONLY};
    body.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
    body += static_cast<char>(*ipv6_only ? 1 : 0);
    body.resize(RTA_ALIGN(body.size()), '\0');
  }
  return netlink_message(SOCK_DIAG_BY_FAMILY, body.data(), body.size());
}

inline std::string error_message(int error) {
  nlmsgerr body{};
  body.error = error;
  return netlink_message(NLMSG_ERROR, &body, sizeof body);
}

inline std::string done_message() {
  const int zero = 0;
  return netlink_message(NLMSG_DONE, &zero, sizeof zero);
}

}  // namespace halvenor::test
