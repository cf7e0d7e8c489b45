#include "local_dashboard/handoff.hpp"
#include "local_dashboard/peer_owner.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.hpp"
#include "support/needs.hpp"

using namespace halvenor::local_dashboard;
using namespace std::chrono_literals;

namespace {

// Only a run started as root has the second account's broker.
#define NEEDS_SECOND_ACCOUNT()                                   \
  HALVENOR_NEEDS(std::getenv("HALVENOR_OTHER_ACCOUNT_BROKER"), \
                 "no second local account in this run (run the tests as root)")

const std::string kSession = "hvls_" + std::string(43, 'S');
const std::string kNonce = "n0nce-" + std::string(36, 'N') + "_";

struct Reply {
  long code = 0;
  CURLcode result = CURLE_OK;
  std::vector<std::string> headers;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Reply*>(user)->headers.emplace_back(data, size * count);
  return size * count;
}

// A real HTTP client request with optional extra header lines.
Reply fetch(const std::string& url, std::vector<std::string> extra = {}, bool http10 = false) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : extra) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  if (http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

using halvenor::test::connect_loopback;

// A socket of the second local account, connected by that account to the port on
// 127.0.0.1, or -1. The test script runs a broker as that account and names its socket in
// HALVENOR_OTHER_ACCOUNT_BROKER (see other_account_broker.cpp).
int other_account_connection(std::uint16_t port) {
  const char* broker = std::getenv("HALVENOR_OTHER_ACCOUNT_BROKER");
  if (!broker) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, broker, sizeof addr.sun_path - 1);
  const std::uint16_t wire = htons(port);
  char status = 0;
  iovec part{&status, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  int received = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, &wire, sizeof wire, MSG_NOSIGNAL) == sizeof wire && ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) == 1 &&
      status == '1') {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&received, CMSG_DATA(c), sizeof received);
    }
  }
  ::close(fd);
  return received;
}

// Sends raw bytes on a connected socket, gives everything the listener answers and closes it.
std::string exchange_on(int fd, const std::string& bytes) {
  if (fd < 0) return "<no listener>";
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Sends raw bytes and gives everything the listener answers.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) { return exchange_on(connect_loopback(port), bytes); }

class Listening : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds limit, ServeOptions options = {}) {
    auto handoff = Handoff::create(kSession, kNonce, 8080);
    ASSERT_TRUE(handoff.ok()) << handoff.error();
    url_ = handoff->url();
    port_ = handoff->listener_port();
    server_ = std::thread([h = std::move(handoff).value(), limit, options]() mutable {
      Handoff::serve(std::move(h), limit, options);
    });
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();
  }
  std::string url_;
  std::uint16_t port_ = 0;
  std::thread server_;
};

// Accepts one connection on a fresh loopback listener and gives the accepted socket.
struct AcceptedPair {
  int client = -1;
  int accepted = -1;
  ~AcceptedPair() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
  }
};

template <class Connect>
void accept_one(AcceptedPair& pair, Connect connect) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  pair.client = connect(ntohs(addr.sin_port));
  ASSERT_GE(pair.client, 0);
  pair.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(pair.accepted, 0);
}

}  // namespace

TEST(PeerOwner, ReadsTheOwnerFromTheTcpTable) {
  // 127.0.0.1:40000 connected to 127.0.0.1:8080 (0x1F90), and a listener on 40000.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  2000        0 3 1\n";
  const Endpoint peer{0x7F000001, 40000}, local{0x7F000001, 8080};
  const auto owner = owner_in_tcp_table(table, peer, local);
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, 2000u);
  // Only the connected socket answers: not the listener on the same port, not the other end,
  // not another address.
  EXPECT_FALSE(owner_in_tcp_table(table, peer, {0x7F000001, 8081}).ok());
  EXPECT_FALSE(owner_in_tcp_table(table, {0x7F000002, 40000}, local).ok());
  EXPECT_FALSE(owner_in_tcp_table(table.substr(0, table.rfind("   2:")), peer, local).ok());
  EXPECT_FALSE(owner_in_tcp_table("", peer, local).ok());
  EXPECT_FALSE(owner_in_tcp_table("header\n   2: 0100007F:9C40 0100007F:1F90 01 garbage\n", peer, local).ok());
}

TEST(PeerOwner, NamesTheAccountOfTheOtherEnd) {
  AcceptedPair own;
  accept_one(own, connect_loopback);
  const auto mine = peer_owner(own.accepted);
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(*mine, ::geteuid());

  // The kernel's table says the same as its socket diagnostics.
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  ::getpeername(own.accepted, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof local;
  ::getsockname(own.accepted, reinterpret_cast<sockaddr*>(&local), &len);
  std::ifstream in("/proc/net/tcp");
  std::stringstream table;
  table << in.rdbuf();
  const auto listed = owner_in_tcp_table(table.str(), {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)},
                                         {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, ::geteuid());

  NEEDS_SECOND_ACCOUNT();
  AcceptedPair other;
  accept_one(other, other_account_connection);
  const auto theirs = peer_owner(other.accepted);
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  EXPECT_NE(*theirs, ::geteuid());
}

TEST_F(Listening, AnotherAccountIsRefusedUnreadAndServingGoesOn) {
  ServeOptions options;
  options.user = ::geteuid() + 1;  // every connection of this test is then "another account"
  start(3s, options);
  const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
  EXPECT_EQ(raw_exchange(port_, good), refusal_response());
  // Refused at once, before any of the request arrives.
  EXPECT_EQ(raw_exchange(port_, ""), refusal_response());
  EXPECT_EQ(raw_exchange(port_, good), refusal_response());
}

TEST_F(Listening, AnotherAccountConnectingFirstLeavesTheSessionToTheUser) {
  NEEDS_SECOND_ACCOUNT();
  start(10s);
  const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
  // The other account read the address (it is on the browser's command line) and is first.
  const int theirs = other_account_connection(port_);
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(exchange_on(theirs, good), refusal_response());
  // The code was not used up: the user's browser still signs in.
  const Reply reply = fetch(url_, {"Sec-Fetch-Site: none"});
  EXPECT_EQ(reply.code, 303);
  server_.join();
}

TEST(Handoff, RefusesMalformedSessionNonceOrPort) {
  const std::tuple<std::string, std::string, std::uint16_t> cases[] = {
      {kSession.substr(1), kNonce, 8080},
      {kSession + "S", kNonce, 8080},
      {"hvlx_" + std::string(43, 'S'), kNonce, 8080},
      {"hvls_" + std::string(42, 'S') + "=", kNonce, 8080},
      {kSession, kNonce.substr(1), 8080},
      {kSession, kNonce + "a", 8080},
      {kSession, std::string(42, 'a') + "/", 8080},
      {kSession, kNonce, 0},
  };
  for (const auto& [session, nonce, port] : cases) {
    const auto h = Handoff::create(session, nonce, port);
    ASSERT_FALSE(h.ok()) << session << " " << nonce;
    EXPECT_EQ(h.error(), "Invalid dashboard handoff");
  }
}

TEST(Handoff, RequestHeadRules) {
  const std::string host = "localhost:4242";
  const std::string line = "GET /" + kNonce + " HTTP/1.1\r\n";
  const std::pair<std::string, bool> cases[] = {
      {line + "Host: localhost:4242\r\n\r\n", true},
      {line + "hOsT:   localhost:4242 \t\r\nSec-Fetch-Site: none\r\nX-Other: 1\r\n\r\n", true},
      {line + "Host: localhost:4242\r\nsec-fetch-site: same-origin\r\n\r\n", true},
      {line + "Host: localhost:4242\r\nSec-Fetch-Site: cross-site\r\n\r\n", false},
      {line + "Host: localhost:4242\r\nOrigin: null\r\n\r\n", false},
      {line + "Host: localhost:4242\r\nHost: localhost:4242\r\n\r\n", false},
      {line + "Host: localhost:4243\r\n\r\n", false},
      {line + "Host: 127.0.0.1:4242\r\n\r\n", false},
      {line + "\r\n", false},
      {line + "Host: localhost:4242\r\nno colon here\r\n\r\n", false},
      {line + "Host : localhost:4242\r\n\r\n", false},
      {line + "Host: localhost:4242\r\nX: \xff\r\n\r\n", false},
      {"GET /" + kNonce + " HTTP/1.0\r\nHost: localhost:4242\r\n\r\n", false},
      {"get /" + kNonce + " HTTP/1.1\r\nHost: localhost:4242\r\n\r\n", false},
      {"GET /" + kNonce + "/ HTTP/1.1\r\nHost: localhost:4242\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: localhost:4242\r\n\r\n", false},
      // Headers after the end of the head are not read as headers.
      {line + "Host: localhost:4242\r\n\r\nOrigin: x\r\n", true},
  };
  for (const auto& [head, accepted] : cases) EXPECT_EQ(accept_request(head, kNonce, host), accepted) << head;
}

TEST_F(Listening, HandsTheSessionToOneGoodRequestOnly) {
  start(10s);
  EXPECT_EQ(url_, "http://localhost:" + std::to_string(port_) + "/" + kNonce);

  const Reply refused[] = {
      fetch(url_, {"Origin: http://localhost:8080"}),
      fetch(url_, {"Host: localhost:1"}),
      fetch(url_, {"Sec-Fetch-Site: cross-site"}),
      fetch(url_, {}, true),
      fetch(url_ + "x"),
      fetch("http://localhost:" + std::to_string(port_) + "/"),
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.result, CURLE_OK);
    EXPECT_EQ(r.code, 403);
  }
  // The client library folds repeated Host headers, so this one goes out by hand.
  const std::string host = "Host: localhost:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\n" + host + host + "\r\n"),
            std::string(refusal_response()));

  const Reply good = fetch(url_, {"Sec-Fetch-Site: none"});
  EXPECT_EQ(good.code, 303);
  std::string all;
  for (const auto& h : good.headers) all += h;
  EXPECT_EQ(all, "HTTP/1.1 303 See Other\r\nLocation: http://localhost:8080/\r\nSet-Cookie: halvenor_session=" +
                     kSession +
                     "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000\r\nCache-Control: no-store\r\n"
                     "Referrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  server_.join();
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\n\r\n"), "<no listener>");
}

TEST_F(Listening, SilentOrOversizedClientsGetTheRefusal) {
  ServeOptions options;
  options.connection_limit = 200ms;
  start(5s, options);
  const std::string refusal(refusal_response());
  EXPECT_EQ(refusal.size(), 89u);
  EXPECT_EQ(raw_exchange(port_, ""), refusal);  // sends nothing
  const std::string big = "GET /" + kNonce + " HTTP/1.1\r\nX: " + std::string(9000, 'a');
  EXPECT_EQ(raw_exchange(port_, big), refusal);
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n"),
            refusal);  // head never ends
  // Still serving: the good request gets the session.
  EXPECT_EQ(fetch(url_).code, 303);
}

TEST_F(Listening, EndsAtItsTimeLimit) {
  start(150ms);
  server_.join();
  EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n"),
            "<no listener>");
}

TEST_F(Listening, SlowGarbageOrVanishingClientsAreRefusedAndServingGoesOn) {
  ServeOptions options;
  options.connection_limit = 300ms;
  start(10s, options);
  const std::string refusal(refusal_response());
  const std::string good = "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";

  // A client that trickles a good request one byte at a time, too slowly to finish in time.
  {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string answer;
    char buf[512];
    for (char c : good) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(40ms);
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        break;
      }
    }
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer, refusal);
  }

  // Bytes that are not text, and nonsense that is.
  EXPECT_EQ(raw_exchange(port_, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\xff\xfe\r\n\r\n", 15)), refusal);
  EXPECT_EQ(raw_exchange(port_, "\r\n\r\n"), refusal);
  EXPECT_EQ(raw_exchange(port_, "POST /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                                    "\r\n\r\n"),
            refusal);
  // A client that sends part of a head and goes away.
  {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    (void)::send(fd, "GET /", 5, MSG_NOSIGNAL);
    ::close(fd);
  }

  EXPECT_EQ(raw_exchange(port_, good).rfind("HTTP/1.1 303 See Other\r\n", 0), 0u);
}

// Accept failures as the system reports them, one after another before real connections:
// the passing ones leave the hand-off serving, any other one ends it at once.
TEST_F(Listening, PassingAcceptFailuresDoNotEndServing) {
  const int passing[] = {EINTR, ECONNABORTED, EPROTO, ENETDOWN, EHOSTUNREACH, ENETUNREACH, EPERM, EMFILE, ENFILE, ENOBUFS, ENOMEM};
  auto failures = std::make_shared<std::vector<int>>(std::begin(passing), std::end(passing));
  ServeOptions options;
  options.accept_poll = 1ms;
  options.accept_connection = [failures](int listener) {
    if (!failures->empty()) {
      errno = failures->front();
      failures->erase(failures->begin());
      return -1;
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  };
  start(10s, options);
  EXPECT_EQ(fetch(url_).code, 303);
  server_.join();
  EXPECT_TRUE(failures->empty());
}

TEST_F(Listening, OtherAcceptFailuresEndServing) {
  for (const int lasting : {EBADF, EINVAL, ENOTSOCK}) {
    ServeOptions options;
    options.accept_connection = [lasting](int) {
      errno = lasting;
      return -1;
    };
    const auto began = std::chrono::steady_clock::now();
    start(30s, options);
    server_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << std::strerror(lasting);
    EXPECT_EQ(raw_exchange(port_, "GET /" + kNonce + " HTTP/1.1\r\n\r\n"), "<no listener>") << std::strerror(lasting);
  }
}
