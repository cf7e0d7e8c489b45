#pragma once
// Talking to the second local account's broker (other_account_broker.cpp): what a test asks
// of it and what comes back: sockets for the dashboard's tests (and a racer that takes the
// dashboard's port the moment a sign-in has answered), files for a test that needs one
// of another account in a folder of its own. The test script names the broker's socket in
// HALVENOR_OTHER_ACCOUNT_BROKER; without it there is no second account in the run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "loopback.hpp"
#include "util/unique_fd.hpp"

namespace halvenor::test {

inline constexpr const char* kBrokerVariable = "HALVENOR_OTHER_ACCOUNT_BROKER";

struct BrokerRequest {
  enum class Op : std::uint8_t {
    connect,  // connect to `port` by `route`; the connected socket comes back
    bind,     // listen on `port` as `route` names the address; the listening socket comes back
    flood,    // open `idle` silent connections and `dripping` ones that send a byte every
              // `interval_ms` (reconnecting when closed), over both loopbacks, until the
              // test closes its end of the channel
    storm,    // `loops` threads each open `burst` non-blocking connections over both
              // loopbacks, close them all and start again, as fast as they can, until the
              // test shuts its end of the channel for writing; then the number of
              // connections opened comes back on the channel (a std::uint64_t)
    place,    // create an empty file (with `folder`, an empty folder) at `path` (which must not
              // exist) with the bits of `mode`
    lock,     // open the file at `path` read-only and take its exclusive lock; the open file
              // comes back, so the lock is held for as long as the test keeps it
    race,     // hold nothing until a connection of `watch` starts closing (the answer to the
              // browser has gone out), then listen on [::1] at `port`: that outcome comes back
              // on the channel (a BrokerReply), then, once the test shuts its end of the
              // channel for writing, every request head that reached it (a std::uint32_t
              // length and the bytes)
  };
  Op op = Op::connect;
  Route route = Route::ipv4;
  // bind: the wildcard address of the family instead of its loopback address, and the
  // socket options a port thief would try.
  std::uint8_t wildcard = 0;
  std::uint8_t reuse_address = 0;
  std::uint8_t reuse_port = 0;
  // bind: bound without listening.
  std::uint8_t bound_only = 0;
  // place: a folder instead of a file.
  std::uint8_t folder = 0;
  std::uint16_t port = 0;
  std::uint16_t watch = 0;
  std::uint16_t idle = 0;
  std::uint16_t dripping = 0;
  std::uint16_t interval_ms = 0;
  std::uint16_t loops = 0;
  std::uint16_t burst = 0;
  std::uint16_t mode = 0;
  char path[256] = {};
};

struct BrokerReply {
  std::uint8_t ok = 0;
  std::int32_t error = 0;  // errno of the failed step
  std::uint16_t idle = 0;  // flood: how many of each kind were connected at first
  std::uint16_t dripping = 0;
};

struct BrokerAnswer {
  bool reached = false;     // the broker answered at all
  BrokerReply reply;
  util::UniqueFd socket;    // connect, bind: the socket, owned by the other account; lock: its open file
  util::UniqueFd channel;   // flood: closing it ends the flood
};

inline bool have_other_account() { return std::getenv(kBrokerVariable) != nullptr; }

inline BrokerAnswer ask_other_account(const BrokerRequest& request) {
  BrokerAnswer answer;
  const char* path = std::getenv(kBrokerVariable);
  if (!path) return answer;
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request)
    return answer;
  iovec part{&answer.reply, sizeof answer.reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(fd.get(), &message, MSG_CMSG_CLOEXEC | MSG_WAITALL) != sizeof answer.reply) return answer;
  answer.reached = true;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
      answer.socket.reset(passed);
    }
  }
  if (request.op == BrokerRequest::Op::flood || request.op == BrokerRequest::Op::storm ||
      request.op == BrokerRequest::Op::race)
    answer.channel = std::move(fd);
  return answer;
}

// A socket of the second local account, connected by that account to the port by the
// route, or -1.
inline int other_account_connection(std::uint16_t port, Route route = Route::ipv4) {
  BrokerRequest request;
  request.op = BrokerRequest::Op::connect;
  request.route = route;
  request.port = port;
  auto answer = ask_other_account(request);
  return answer.reached && answer.reply.ok ? answer.socket.release() : -1;
}

// Has the second local account create an empty file (or, with `folder`, an empty folder) at
// `path` with the permission bits of `mode`; the folder must let that account in and write there. 0, or the errno of the failed
// step (ENAMETOOLONG for a path the request cannot carry, ECONNREFUSED without a broker).
inline int other_account_places_file(const char* path, std::uint16_t mode, bool folder = false) {
  BrokerRequest request;
  request.op = BrokerRequest::Op::place;
  request.mode = mode;
  request.folder = folder ? 1 : 0;
  if (std::strlen(path) >= sizeof request.path) return ENAMETOOLONG;
  std::strncpy(request.path, path, sizeof request.path - 1);
  const auto answer = ask_other_account(request);
  if (!answer.reached) return ECONNREFUSED;
  return answer.reply.ok ? 0 : answer.reply.error;
}

// Has the second local account open the file at `path` and take its exclusive lock, which
// `held` keeps until it is closed. 0, or the errno of the failed step.
inline int other_account_locks_file(const char* path, util::UniqueFd& held) {
  BrokerRequest request;
  request.op = BrokerRequest::Op::lock;
  if (std::strlen(path) >= sizeof request.path) return ENAMETOOLONG;
  std::strncpy(request.path, path, sizeof request.path - 1);
  auto answer = ask_other_account(request);
  if (!answer.reached) return ECONNREFUSED;
  if (!answer.reply.ok) return answer.reply.error;
  held = std::move(answer.socket);
  return held.valid() ? 0 : EBADF;
}

}  // namespace halvenor::test
