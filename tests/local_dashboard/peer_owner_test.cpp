/*
 * Checks how the account behind a loopback TCP connection is found, by two sources that must
 * agree: the text tables under /proc/net and the kernel's socket diagnostics over netlink. The
 * parsing tests feed hand-made table lines and netlink messages to the readers and open no
 * sockets. The live tests make real connections through listen_as and accept_one, ask about the
 * accepted end, and compare the answer with the tables. Ends are passed peer first, then local, as
 * the accepting side sees them. The parts that need another account's sockets depend on the run
 * having one.
 */
#include "local_dashboard/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_sockets.hpp"
#include "loopback.hpp"
#include "second_account.hpp"

using namespace halvenor::local_dashboard;
using namespace halvenor::test;
using halvenor::util::UniqueFd;

namespace {

constexpr std::uint32_t kLoopback4 = 0x7F000001;
// ::1 as its 16 bytes in network order, which lets the request's address words be compared with
// memcmp, without swapping.
const std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The kernel's TCP tables as text, IPv4 and IPv6.
std::string tables() {
  std::string all;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// The owner as the tables name it; each table is read on its own, as the lookup does.
halvenor::util::Result<uid_t> owner_in_tables(Endpoint peer, Endpoint local) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto owner = owner_in_tcp_table(text.str(), peer, local);
    if (owner) return owner;
  }
  return halvenor::util::fail("not listed");
}

// The shapes a listener may take, each reached by the client route that fits it.
enum class Listener { ipv4, ipv6, dual_stack };

struct Shape {
  const char* what;
  Listener listener;
  Route client;
};

// The last two rows mix families. In the third the client's socket is IPv6 and the accepted one
// IPv4; in the fourth it is the other way round. A lookup that assumed one family for both ends
// would miss one of them.
const Shape kShapes[] = {
    {"IPv4 client, IPv4 listener", Listener::ipv4, Route::ipv4},
    {"IPv6 client, IPv6 listener", Listener::ipv6, Route::ipv6},
    {"dual-stack client through ::ffff:127.0.0.1, IPv4 listener", Listener::ipv4, Route::mapped},
    {"IPv4 client, dual-stack listener on ::ffff:127.0.0.1", Listener::dual_stack, Route::ipv4},
};

// A listener of the shape on a port chosen by the system, or -1.
int listen_as(Listener shape, std::uint16_t& port) {
  // A failed socket() needs no check of its own: bind on -1 fails too, and the function returns -1
  // from there.
  const int fd = ::socket(shape == Listener::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (shape == Listener::ipv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    // The port stays 0 from the zeroed storage, which makes bind pick a free one; getsockname
    // reads it back below.
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    // Set for both IPv6 shapes, because the system default can be changed, and before bind, after
    // which it can no longer be changed. It has to be 0 for the mapped address to be bound.
    const int only = shape == Listener::ipv6 ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    if (shape == Listener::ipv6) {
      a->sin6_addr = in6addr_loopback;
    } else {
      a->sin6_addr.s6_addr[10] = a->sin6_addr.s6_addr[11] = 0xff;
      a->sin6_addr.s6_addr[12] = 127;
      a->sin6_addr.s6_addr[15] = 1;
    }
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    ::close(fd);
    return -1;
  }
  // Only a listener that is ready writes the port; after a failure the caller's value is
  // unchanged.
  port = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return fd;
}

// A connection of the shape, made by `connect` (ours or the other account's), as accepted.
struct Accepted {
  // Both ends are kept open together, so the connection stays established while a test asks about
  // it. An empty `accepted` tells the caller that some step failed.
  UniqueFd client, accepted;
};

// One thread can connect and then accept, because the kernel completes the handshake from the
// listen backlog. The listener closes on return, which does not end the connection already
// accepted.
template <class Connect>
Accepted accept_one(const Shape& shape, Connect connect) {
  Accepted pair;
  std::uint16_t port = 0;
  UniqueFd listener(listen_as(shape.listener, port));
  if (!listener) return pair;
  pair.client.reset(connect(port, shape.client));
  if (pair.client) pair.accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

// With `peer` true this is the far end of the socket, otherwise its own. An address that
// endpoint_of cannot turn into an endpoint gives an empty Endpoint, so the lookup that follows
// fails in the test instead of here.
Endpoint end_of(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return endpoint_of(addr).value_or(Endpoint{});
}

// A socket's record whose first attribute claims more bytes than the record holds.
std::string cut_attribute(std::string record) {
  // An attribute opens with its 16-bit length, straight after the netlink header and the
  // inet_diag_msg. The record passed in must already carry an attribute, or these two bytes would
  // land past its end. The message's own length stays as it was, so only the attribute is wrong.
  const unsigned short length = 64;
  std::memcpy(record.data() + NLMSG_HDRLEN + sizeof(inet_diag_msg), &length, sizeof length);
  return record;
}

}  // namespace

TEST(PeerOwner, ReadsTheOwnerFromEitherTcpTable) {
  // 127.0.0.1:40000 connected to 127.0.0.1:8080 (0x1F90), and a listener on 40000.
  const std::string table4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  2000        0 3 1\n";
  // The row wanted is the client's own, where the peer is the local address: row 2, from 9C40
  // (40000) to 1F90 (8080), uid 2000. Row 1 is the accepting end of the same connection and row 0
  // the listener; both carry uid 1001, so picking the wrong row shows. Addresses are printed as
  // words in little-endian order, hence 0100007F for 127.0.0.1.
  const Endpoint peer = ipv4_endpoint(kLoopback4, 40000), local = ipv4_endpoint(kLoopback4, 8080);
  const auto owner = owner_in_tcp_table(table4, peer, local);
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, 2000u);
  // Only the connected socket answers: not the listener on the same port, not the other end,
  // not another address.
  EXPECT_FALSE(owner_in_tcp_table(table4, peer, ipv4_endpoint(kLoopback4, 8081)).ok());
  EXPECT_FALSE(owner_in_tcp_table(table4, ipv4_endpoint(0x7F000002, 40000), local).ok());
  // With row 2 cut away, the listener and the accepting end remain, and neither may stand in for
  // the client.
  EXPECT_FALSE(owner_in_tcp_table(table4.substr(0, table4.rfind("   2:")), peer, local).ok());
  EXPECT_FALSE(owner_in_tcp_table("", peer, local).ok());
  // Both ends and the state match here but the uid is missing. That must be a failure, since a uid
  // defaulting to 0 would name root.
  EXPECT_FALSE(owner_in_tcp_table("header\n   2: 0100007F:9C40 0100007F:1F90 01 garbage\n", peer, local).ok());

  // The IPv6 table writes four words per address. An IPv6 socket that reached 127.0.0.1
  // through a mapped address is listed here, and is the same end as its IPv4 form.
  const std::string table6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1001        0 4 1\n"
      "   1: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  3000        0 5 1\n"
      "   2: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000  4000        0 6 1\n";
  // Row 0 has the same local address and port but is listening (0A), so the answer has to come
  // from row 1.
  const auto six = owner_in_tcp_table(table6, ipv6_endpoint(kLoopback6, 40000), ipv6_endpoint(kLoopback6, 8080));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(*six, 3000u);
  // 9C41 is 40001. Row 2 writes the mapped prefix as the word FFFF0000, and the plain IPv4
  // endpoint must still find it.
  const auto mapped = owner_in_tcp_table(table6, ipv4_endpoint(kLoopback4, 40001), local);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(*mapped, 4000u);
  EXPECT_FALSE(owner_in_tcp_table(table6, ipv6_endpoint(kLoopback6, 40000), ipv6_endpoint(kLoopback6, 8081)).ok());
  // Port 40000 is in this table, but on ::1; the two loopback addresses are different ends
  // although the ports agree.
  EXPECT_FALSE(owner_in_tcp_table(table6, ipv4_endpoint(kLoopback4, 40000), local).ok());
}

TEST(PeerOwner, AsksTheKernelInTheConnectionsOwnFamily) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 request;
  };
  auto decode = [](const std::string& bytes) {
    // EXPECT_EQ does not stop the test on a wrong size, so the copy is bounded by the shorter
    // length and whatever is not filled stays zero.
    Request r{};
    EXPECT_EQ(bytes.size(), sizeof r);
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
  };
  const Request four = decode(diag_request(ipv4_endpoint(kLoopback4, 40000), ipv4_endpoint(kLoopback4, 8080)));
  EXPECT_EQ(four.header.nlmsg_len, sizeof(Request));
  EXPECT_EQ(four.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(four.request.sdiag_family, AF_INET);
  EXPECT_EQ(four.request.sdiag_protocol, IPPROTO_TCP);
  // The question is about the client's socket, so the peer is the source and the local end the
  // destination. Swapped, it would ask for the accepting socket and name the account running the
  // listener.
  EXPECT_EQ(ntohs(four.request.id.idiag_sport), 40000);
  EXPECT_EQ(ntohs(four.request.id.idiag_dport), 8080);
  EXPECT_EQ(ntohl(four.request.id.idiag_src[0]), kLoopback4);
  EXPECT_EQ(ntohl(four.request.id.idiag_dst[0]), kLoopback4);
  const Request six = decode(diag_request(ipv6_endpoint(kLoopback6, 40000), ipv6_endpoint(kLoopback6, 8080)));
  EXPECT_EQ(six.request.sdiag_family, AF_INET6);
  EXPECT_EQ(std::memcmp(six.request.id.idiag_src, kLoopback6.data(), 16), 0);
  EXPECT_EQ(std::memcmp(six.request.id.idiag_dst, kLoopback6.data(), 16), 0);
}

TEST(PeerOwner, WalksTheKernelsAnswer) {
  const Endpoint peer = ipv4_endpoint(kLoopback4, 40000), local = ipv4_endpoint(kLoopback4, 8080);
  using Kind = DiagAnswer::Kind;
  // The fourth argument is the TCP state, 1 for established and 10 for listening; the fifth is the
  // uid.
  const std::string ipv4_socket = socket_record(false, peer, local, 1, 2000);
  const std::string noise = netlink_message(NLMSG_NOOP, "", 0);
  struct Case {
    const char* what;
    std::string datagram;
    Kind kind;
    // The zero defaults are checked too: an answer that names no owner must leave `owner` at 0,
    // and `error` is set only for a refusal with a usable number.
    uid_t owner = 0;
    int error = 0;
  };
  // Absent means the answer was read and does not hold this connection; incomplete means the bytes
  // cannot be walked to an answer; unusable means the kernel sent an error other than ENOENT.
  // INT_MIN has no positive counterpart in an int, so it must not be negated and the error stays
  // 0. The cut error holds only its number, fe ff ff ff, which is -2 or -ENOENT on a little-endian
  // machine, and still counts as absent. In the last case a good record follows the bad length and
  // must not be reached.
  const Case cases[] = {
      {"the IPv4 socket", ipv4_socket, Kind::owner, 2000},
      // The far socket is an IPv6 one that used a mapped address: the kernel names it in
      // IPv6 form, and it is still the connection asked for.
      {"a dual-stack socket", socket_record(true, peer, local, 1, 2001), Kind::owner, 2001},
      {"after an unrelated message", noise + ipv4_socket, Kind::owner, 2000},
      {"the listener on the port", socket_record(false, peer, local, 10, 2000), Kind::absent},
      {"another socket", socket_record(false, ipv4_endpoint(kLoopback4, 40001), local, 1, 2000), Kind::absent},
      {"another far end", socket_record(true, peer, ipv6_endpoint(kLoopback6, 8080), 1, 2000), Kind::absent},
      {"no such socket", error_message(-ENOENT), Kind::absent},
      {"the end of the answer", done_message(), Kind::absent},
      {"a refusal", error_message(-EPERM), Kind::unusable, 0, EPERM},
      {"an error number out of range", error_message(INT_MIN), Kind::unusable, 0, 0},
      {"an acknowledgement", error_message(0), Kind::unusable, 0, 0},
      {"a cut error", netlink_message(NLMSG_ERROR, "\xfe\xff\xff\xff", 4), Kind::absent},
      {"nothing", "", Kind::incomplete},
      {"a cut header", ipv4_socket.substr(0, 10), Kind::incomplete},
      {"a cut record", ipv4_socket.substr(0, ipv4_socket.size() - 8), Kind::incomplete},
      {"a record shorter than a socket's", netlink_message(SOCK_DIAG_BY_FAMILY, "abcd", 4), Kind::incomplete},
      {"a length past the end",
       netlink_message(SOCK_DIAG_BY_FAMILY, ipv4_socket.data() + 16, ipv4_socket.size() - 16, 4096),
       Kind::incomplete},
      {"a length shorter than a header", netlink_message(SOCK_DIAG_BY_FAMILY, "", 0, 3) + ipv4_socket, Kind::incomplete},
  };
  for (const auto& c : cases) {
    const DiagAnswer answer = read_diag_answer(c.datagram, peer, local);
    EXPECT_EQ(answer.kind, c.kind) << c.what;
    EXPECT_EQ(answer.owner, c.owner) << c.what;
    EXPECT_EQ(answer.error, c.error) << c.what;
  }
}

TEST(PeerOwner, NamesTheAccountOfEveryShapeOfConnection) {
  for (const auto& shape : kShapes) {
    const Accepted own = accept_one(shape, [](std::uint16_t port, Route route) { return connect_by(route, port); });
    ASSERT_TRUE(own.accepted) << shape.what;
    // peer_owner gets nothing but the accepted descriptor, so both ends of the connection have to
    // come from that socket.
    const auto mine = peer_owner(own.accepted.get());
    ASSERT_TRUE(mine.ok()) << shape.what << ": " << mine.error();
    EXPECT_EQ(*mine, ::geteuid()) << shape.what;
    // The kernel's tables say the same as its socket diagnostics.
    const auto listed = owner_in_tables(end_of(own.accepted.get(), true), end_of(own.accepted.get(), false));
    ASSERT_TRUE(listed.ok()) << shape.what << "\n" << tables();
    EXPECT_EQ(*listed, ::geteuid()) << shape.what;
  }

  // Stands after the first loop, so the user's own connections are checked whether or not there is
  // a second account.
  NEEDS_SECOND_ACCOUNT();
  for (const auto& shape : kShapes) {
    const Accepted theirs = accept_one(shape, other_account_connection);
    ASSERT_TRUE(theirs.accepted) << shape.what;
    const auto owner = peer_owner(theirs.accepted.get());
    ASSERT_TRUE(owner.ok()) << shape.what << ": " << owner.error();
    // The other account's uid is not known here. It has to differ from ours, and the tables below
    // then confirm the exact number.
    EXPECT_NE(*owner, ::geteuid()) << shape.what;
    const auto listed = owner_in_tables(end_of(theirs.accepted.get(), true), end_of(theirs.accepted.get(), false));
    ASSERT_TRUE(listed.ok()) << shape.what;
    EXPECT_EQ(*listed, *owner) << shape.what;
  }
}

// The listener asks about every connection it has just taken at once: more than fit one
// question datagram, of every shape, the other account's among the user's, and some that no
// longer exist. Each answer belongs to its own connection.
TEST(PeerOwner, ABatchNamesEachConnectionsOwnAccount) {
  // Without the second account the batch holds only the user's own connections.
  const bool theirs_too = PART_NEEDS_SECOND_ACCOUNT();
  // Holds the sockets open until the lookup has run; a pair dropped inside the loop would close
  // its connection before it was asked about.
  std::vector<Accepted> kept;
  std::vector<ConnectionEnds> batch;
  std::vector<std::optional<uid_t>> expected;  // none: no such connection
  // Of the 80 entries, 16 (i = 4, 9, 14 and so on) name no connection and 64 are real. The shape
  // follows i % 4, the account i % 3 and the gaps i % 5, so an answer shifted by one place tends
  // to meet a different expectation.
  for (int i = 0; i < 80; ++i) {
    const Shape& shape = kShapes[static_cast<std::size_t>(i) % std::size(kShapes)];
    if (i % 5 == 4) {
      // Ends that name nobody's connection.
      batch.push_back({ipv4_endpoint(kLoopback4, static_cast<std::uint16_t>(1 + i)), ipv4_endpoint(kLoopback4, 9)});
      // Keeps `expected` in step with `batch`, since the results are compared by index.
      expected.push_back(std::nullopt);
      continue;
    }
    const bool other = theirs_too && i % 3 == 1;
    Accepted pair = other ? accept_one(shape, other_account_connection)
                          : accept_one(shape, [](std::uint16_t port, Route route) { return connect_by(route, port); });
    ASSERT_TRUE(pair.accepted) << shape.what;
    batch.push_back({end_of(pair.accepted.get(), true), end_of(pair.accepted.get(), false)});
    // Read while the connection is open, the table's uid becomes the expected answer; for the
    // other account it is the only source of the exact number.
    const auto listed = owner_in_tables(batch.back().peer, batch.back().local);
    ASSERT_TRUE(listed.ok()) << shape.what;
    EXPECT_EQ(*listed == ::geteuid(), !other) << shape.what;
    expected.push_back(*listed);
    kept.push_back(std::move(pair));
  }
  const auto owners = PeerOwners().lookup(batch);
  ASSERT_EQ(owners.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A connection that does not exist fails in its own slot and must not spoil the answers around
    // it.
    if (!expected[i]) {
      EXPECT_FALSE(owners[i].ok()) << i;
      continue;
    }
    ASSERT_TRUE(owners[i].ok()) << i << ": " << owners[i].error();
    EXPECT_EQ(*owners[i], *expected[i]) << i;
  }
}

// Who listens on a port, as the sign-in asks before it hands the session on: the user's
// listener and the other account's beside it on the other loopback, not a connection on the
// port, not a listener on another port; the kernel's tables name the same.
TEST(PeerOwner, ListsEveryListenerOnAPortWithItsAccount) {
  std::uint16_t port = 0, elsewhere = 0;
  UniqueFd mine(listen_as(Listener::ipv4, port));
  UniqueFd another_port(listen_as(Listener::ipv6, elsewhere));
  ASSERT_TRUE(mine && another_port);
  // The accepted socket has the same local address and port as the listener, so only its state
  // keeps it off the list.
  UniqueFd client(connect_by(Route::ipv4, port));
  UniqueFd accepted(::accept4(mine.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(client && accepted);
  // Stays empty without a second account; the expected list size below is chosen by it.
  UniqueFd theirs;
  if (PART_NEEDS_SECOND_ACCOUNT()) {
    BrokerRequest request;
    request.op = BrokerRequest::Op::bind;
    request.route = Route::ipv6;
    // The same port can be taken on ::1 because the user's listener holds it only on 127.0.0.1.
    request.port = port;
    auto answer = ask_other_account(request);
    ASSERT_TRUE(answer.reached && answer.reply.ok) << "errno " << answer.reply.error;
    theirs = std::move(answer.socket);
  }

  const auto listed = PeerOwners().listeners_on(port);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), theirs ? 2u : 1u) << tables();
  // The IPv4 listener is expected first, and its ipv6_only is left unset because the question does
  // not arise for IPv4.
  EXPECT_EQ((*listed)[0], (ListeningSocket{ipv4_endpoint(kLoopback4, port), ::geteuid()}));
  if (theirs) {
    EXPECT_EQ((*listed)[1].local, ipv6_endpoint(kLoopback6, port));
    EXPECT_NE((*listed)[1].owner, ::geteuid());
    EXPECT_EQ((*listed)[1].ipv6_only, true) << "an IPv6-only listener was not said to be one";
  }
  // Reading tcp before tcp6 gives the same IPv4-first order as the listing, which matters because
  // the vectors are compared in order.
  std::vector<ListeningSocket> in_tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const auto found = listeners_in_tcp_table(text.str(), port);
    ASSERT_TRUE(found.ok()) << path;
    in_tables.insert(in_tables.end(), found->begin(), found->end());
  }
  // The tables do not say whether an IPv6 socket takes IPv6 only; everything else agrees.
  auto without_kind = *listed;
  for (auto& l : without_kind) l.ipv6_only.reset();
  EXPECT_EQ(in_tables, without_kind);
}

// A list with a hole could hide anyone, so only a whole answer counts.
TEST(PeerOwner, ReadsListenersOnlyFromWholeAnswers) {
  const std::uint16_t port = 8080;
  const Endpoint v4 = ipv4_endpoint(kLoopback4, port), v6 = ipv6_endpoint(kLoopback6, port), none{};
  const std::string listener4 = socket_record(false, v4, none, 10, 2000);
  const std::string listener6 = socket_record(true, v6, none, 10, 3000);
  // This one listens on the unspecified address, and its last argument adds the attribute saying
  // whether it is IPv6-only, here false. cut_attribute below relies on that attribute being there.
  const std::string any6 = socket_record(true, ipv6_endpoint({}, port), none, 10, 3000, false);
  std::string late = socket_record(false, v4, none, 10, 4000);
  // The reader is asked for sequence 1 below, so a 7 in this field makes the record belong to
  // another question.
  late[offsetof(nlmsghdr, nlmsg_seq)] = 7;
  // The end message of a dump carries an int, and a negative one means the kernel did not finish
  // the list.
  const int cut_short = -EINTR;
  struct Case {
    const char* what;
    std::string datagram;
    DumpProgress progress;
    std::vector<uid_t> owners;
  };
  // `owners` is what was collected even when the answer is unusable: the refusal and the trailing
  // bytes both leave 2000 in the list. The list therefore counts only together with the progress.
  // Without an end message the progress is `more`, even if nothing matched. A record with a
  // damaged attribute is dropped whole instead of being listed without its kind.
  const Case cases[] = {
      {"both families, then the end", listener4 + listener6 + done_message(), DumpProgress::done, {2000, 3000}},
      {"part of the list", listener4, DumpProgress::more, {2000}},
      {"an answer to an earlier question", late + done_message(), DumpProgress::done, {}},
      {"another port and a connection",
       socket_record(false, ipv4_endpoint(kLoopback4, 8081), none, 10, 2000) + socket_record(false, v4, v4, 1, 2000),
       DumpProgress::more, {}},
      {"a refusal", listener4 + error_message(-EPERM), DumpProgress::unusable, {2000}},
      {"an end that says the list was cut", netlink_message(NLMSG_DONE, &cut_short, sizeof cut_short),
       DumpProgress::unusable, {}},
      {"a cut record", listener4.substr(0, listener4.size() - 8), DumpProgress::unusable, {}},
      {"a record shorter than a socket's", netlink_message(SOCK_DIAG_BY_FAMILY, "abcd", 4), DumpProgress::unusable, {}},
      {"bytes after the last message", listener4 + "xy", DumpProgress::unusable, {2000}},
      {"an attribute cut short", cut_attribute(any6), DumpProgress::unusable, {}},
  };
  for (const auto& c : cases) {
    std::vector<ListeningSocket> found;
    EXPECT_EQ(read_listener_dump(c.datagram, port, 1, found), c.progress) << c.what;
    std::vector<uid_t> owners;
    for (const auto& l : found) owners.push_back(l.owner);
    EXPECT_EQ(owners, c.owners) << c.what;
  }
  // Whether an IPv6 listener takes IPv4 too is read where the kernel says it.
  std::vector<ListeningSocket> kinds;
  // Three records cover the three outcomes: the attribute says false, says true, or is not there.
  // The last must stay unknown instead of being taken for either.
  EXPECT_EQ(read_listener_dump(any6 + socket_record(true, v6, none, 10, 3000, true) + listener6 + done_message(),
                               port, 1, kinds),
            DumpProgress::done);
  EXPECT_EQ(kinds, (std::vector<ListeningSocket>{
                       {ipv6_endpoint({}, port), 3000, false}, {v6, 3000, true}, {v6, 3000, std::nullopt}}));

  const std::string header = tcp_table_header;
  const std::string listening = table_line(0, v4, none, 0x0A, 2000, false);
  // Shares the listener's local address and port but is established (01), so uid 2001 must not
  // appear.
  const std::string connected = table_line(1, v4, ipv4_endpoint(kLoopback4, 40000), 0x01, 2001, false);
  const auto listed = listeners_in_tcp_table(header + listening + connected, port);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<ListeningSocket>{{v4, 2000}}));
  // Even a table with no sockets has its header line, so empty text is a failed read and not proof
  // that nobody listens.
  EXPECT_FALSE(listeners_in_tcp_table("", port).ok());
  // One unreadable line fails the whole table, although the listener before it was read correctly.
  EXPECT_FALSE(listeners_in_tcp_table(header + listening + "   2: 0100007F:1F90 garbage\n", port).ok());
}
