// Stands in for another local user in tests that need one. The test script starts it as a
// second account (as root, before it drops to the test account); it listens on a Unix
// socket, and for each connection from the one account it serves it does one thing as that
// other account (other_account.hpp): connects a TCP socket to a port, or binds one, and
// hands the socket back; or floods a port with connections, held or made again and again,
// until the test hangs up; or races a sign-in for the dashboard's port; or creates a file
// where the test says, or opens and locks one and hands it back. So what the listener (or
// the file's reader) sees really belongs to the other account, while the test decides what is
// sent and when.
//   other_account_broker <socket path> <uid served>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "other_account.hpp"

namespace {

using halvenor::test::BrokerReply;
using halvenor::test::BrokerRequest;
using halvenor::test::connect_by;
using halvenor::test::Route;
namespace util = halvenor::util;

// What the dripping connections send, a byte at a time: a request head that never ends.
constexpr std::string_view kDrip = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr auto kFloodLifetime = std::chrono::minutes(5);

void answer(int client, BrokerReply reply, int fd) {
  iovec part{&reply, sizeof reply};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  (void)::sendmsg(client, &message, MSG_NOSIGNAL);
}

// A listening (or only bound) socket on the port as the request shapes it, or -1 with errno
// set.
int listen_as(const BrokerRequest& request) {
  return halvenor::test::listen_by(request.route, request.port, request.wildcard, request.reuse_address,
                                   request.reuse_port, !request.bound_only);
}

// Enough descriptors for the flood, as far as the hard limit allows.
void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

Route alternate(std::size_t i) { return i % 2 == 0 ? Route::ipv6 : Route::ipv4; }

// Runs in a child of the broker: holds the flood until the test hangs up (or a while has
// passed), then exits, which closes every connection of it.
[[noreturn]] void flood(int channel, const BrokerRequest& request) {
  raise_descriptor_limit(static_cast<rlim_t>(request.idle) + request.dripping + 64);
  std::vector<int> idle, dripping;
  for (std::size_t i = 0; i < request.idle; ++i)
    if (const int fd = connect_by(alternate(i), request.port); fd >= 0) idle.push_back(fd);
  for (std::size_t i = 0; i < request.dripping; ++i) dripping.push_back(connect_by(alternate(i), request.port));
  BrokerReply reply;
  reply.ok = 1;
  reply.idle = static_cast<std::uint16_t>(idle.size());
  reply.dripping = static_cast<std::uint16_t>(std::count_if(dripping.begin(), dripping.end(), [](int fd) { return fd >= 0; }));
  answer(channel, reply, -1);

  const auto stop = std::chrono::steady_clock::now() + kFloodLifetime;
  for (std::size_t sent = 0; std::chrono::steady_clock::now() < stop; ++sent) {
    pollfd hangup{channel, POLLIN, 0};
    if (::poll(&hangup, 1, request.interval_ms) != 0) break;
    for (std::size_t i = 0; i < dripping.size(); ++i) {
      int& fd = dripping[i];
      if (fd < 0) {
        // Closed on us: come back, without ever waiting for the listener.
        fd = connect_by(alternate(i), request.port, false);
        continue;
      }
      const char c = kDrip[sent % kDrip.size()];
      if (::send(fd, &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ::_exit(0);
}

// Runs in a child of the broker: the reconnecting loops, until the test shuts its end of the
// channel (or a while has passed); then the count goes back and the child exits.
[[noreturn]] void storm(int channel, const BrokerRequest& request) {
  raise_descriptor_limit(static_cast<rlim_t>(request.loops) * request.burst + 64);
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> opened = 0;
  std::vector<std::thread> loops;
  std::atomic<int> started = 0;
  for (std::size_t l = 0; l < request.loops; ++l) {
    loops.emplace_back([&] {
      std::vector<int> fds;
      fds.reserve(request.burst);
      for (bool first = true; !stop; first = false) {
        for (std::size_t i = 0; i < request.burst; ++i) {
          if (const int fd = connect_by(alternate(i), request.port, false); fd >= 0) fds.push_back(fd);
        }
        opened += fds.size();
        for (const int fd : fds) ::close(fd);
        fds.clear();
        if (first) ++started;
      }
    });
  }
  // The answer goes once every loop is under way.
  while (started < request.loops) std::this_thread::yield();
  BrokerReply reply;
  reply.ok = 1;
  answer(channel, reply, -1);
  pollfd hangup{channel, POLLIN, 0};
  (void)::poll(&hangup, 1, static_cast<int>(std::chrono::milliseconds(kFloodLifetime).count()));
  stop = true;
  for (auto& t : loops) t.join();
  const std::uint64_t total = opened;
  (void)::send(channel, &total, sizeof total, MSG_NOSIGNAL);
  ::_exit(0);
}

// The connections on `port` whose own end has started closing (FIN_WAIT1, FIN_WAIT2,
// TIME_WAIT, CLOSING), as the kernel's TCP tables of both families list them: each as its line's
// two address fields.
std::set<std::string> closing_on(std::uint16_t port) {
  std::set<std::string> found;
  char suffix[6];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the names of the columns
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || !local.ends_with(suffix)) continue;
      if (state == "04" || state == "05" || state == "06" || state == "0B") found.insert(local + " " + remote);
    }
  }
  return found;
}

// Whether the test has shut its end of the channel (or gone), waiting at most `ms`.
bool hung_up(int channel, int ms) {
  pollfd hangup{channel, POLLIN, 0};
  return ::poll(&hangup, 1, ms) != 0;
}

// Runs in a child of the broker: another account that holds nothing beforehand and takes the
// dashboard's port at the moment the sign-in's answer has gone out, the way one would that
// reads the sign-in's port off the browser's command line and watches the socket tables.
[[noreturn]] void race(int channel, const BrokerRequest& request) {
  const std::set<std::string> before = closing_on(request.watch);
  BrokerReply armed;
  armed.ok = 1;
  answer(channel, armed, -1);

  BrokerReply acted{0, ECANCELED, 0, 0};
  util::UniqueFd listener;
  const auto stop = std::chrono::steady_clock::now() + kFloodLifetime;
  while (std::chrono::steady_clock::now() < stop && !hung_up(channel, 1)) {
    bool answered = false;
    for (const auto& c : closing_on(request.watch)) answered = answered || !before.contains(c);
    if (!answered) continue;
    listener.reset(halvenor::test::listen_by(Route::ipv6, request.port));
    acted = BrokerReply{static_cast<std::uint8_t>(listener.valid()), listener ? 0 : errno, 0, 0};
    break;
  }
  answer(channel, acted, -1);

  // Whatever comes to it, read side by side and answered as a dashboard would.
  std::string heads;
  std::vector<std::pair<util::UniqueFd, std::string>> connections;
  while (listener && std::chrono::steady_clock::now() < stop) {
    std::vector<pollfd> watched{{channel, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    for (const auto& c : connections) watched.push_back({c.first.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 1000) < 0) continue;
    if (watched[0].revents) break;
    if (watched[1].revents) {
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.emplace_back(util::UniqueFd(fd), std::string());
    }
    for (std::size_t i = 0; i + 2 < watched.size(); ++i) {
      if (!watched[i + 2].revents) continue;
      auto& [fd, head] = connections[i];
      char buf[4096];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) head.append(buf, static_cast<std::size_t>(n));
      if (n > 0 && head.find("\r\n\r\n") == std::string::npos) continue;
      heads += head;
      constexpr std::string_view kPage = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(fd.get(), kPage.data(), kPage.size(), MSG_NOSIGNAL);
      fd.reset();
    }
    std::erase_if(connections, [](const auto& c) { return !c.first; });
  }
  while (!hung_up(channel, 1000) && std::chrono::steady_clock::now() < stop) {
  }
  const auto size = static_cast<std::uint32_t>(heads.size());
  (void)::send(channel, &size, sizeof size, MSG_NOSIGNAL);
  (void)::send(channel, heads.data(), heads.size(), MSG_NOSIGNAL);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = argv[1];
  const uid_t served = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  // Goes with the script that started it, however that ends.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  // Flood children are reaped by the system.
  ::signal(SIGCHLD, SIG_IGN);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Anyone may connect; only the served account gets an answer.
  ::umask(0);
  ::unlink(path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0)
    return 1;

  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    ucred who{};
    socklen_t len = sizeof who;
    BrokerRequest request;
    timeval wait{5, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0 || who.uid != served ||
        ::recv(client, &request, sizeof request, MSG_WAITALL) != sizeof request) {
      ::close(client);
      continue;
    }
    if (request.op == BrokerRequest::Op::flood || request.op == BrokerRequest::Op::storm ||
        request.op == BrokerRequest::Op::race) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(listener);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (request.op == BrokerRequest::Op::storm) storm(client, request);
        if (request.op == BrokerRequest::Op::race) race(client, request);
        flood(client, request);
      }
      if (child < 0) answer(client, BrokerReply{0, errno, 0, 0}, -1);
      ::close(client);
      continue;
    }
    if (request.op == BrokerRequest::Op::place) {
      request.path[sizeof request.path - 1] = '\0';
      // The umask is 0 here: the mode is the file's.
      if (request.folder != 0) {
        const bool made = ::mkdir(request.path, request.mode & 0777) == 0;
        answer(client, BrokerReply{static_cast<std::uint8_t>(made), made ? 0 : errno, 0, 0}, -1);
        ::close(client);
        continue;
      }
      const int fd = ::open(request.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, request.mode & 0777);
      answer(client, BrokerReply{static_cast<std::uint8_t>(fd >= 0), fd >= 0 ? 0 : errno, 0, 0}, -1);
      if (fd >= 0) ::close(fd);
      ::close(client);
      continue;
    }
    if (request.op == BrokerRequest::Op::lock) {
      request.path[sizeof request.path - 1] = '\0';
      const int fd = ::open(request.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      answer(client, BrokerReply{static_cast<std::uint8_t>(held), held ? 0 : errno, 0, 0}, held ? fd : -1);
      if (fd >= 0) ::close(fd);
      ::close(client);
      continue;
    }
    const int fd = request.op == BrokerRequest::Op::bind ? listen_as(request) : connect_by(request.route, request.port);
    answer(client, BrokerReply{static_cast<std::uint8_t>(fd >= 0), fd >= 0 ? 0 : errno, 0, 0}, fd);
    if (fd >= 0) ::close(fd);
    ::close(client);
  }
}
