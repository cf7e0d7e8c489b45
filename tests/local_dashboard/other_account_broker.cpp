// Stands in for another local user in tests that need one. The test script starts it as a
// second account (as root, before it drops to the test account); it listens on a Unix
// socket, and for each connection from the one account it serves it reads a port, connects
// a TCP socket of its own to 127.0.0.1 on that port and hands the connected socket back.
// So the connection the listener sees really belongs to the other account, while the test
// decides what is sent on it and when.
//   other_account_broker <socket path> <uid served>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loopback.hpp"

namespace {

using halvenor::test::connect_loopback;

void answer(int client, int fd) {
  char status = fd >= 0 ? '1' : '0';
  iovec part{&status, 1};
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = argv[1];
  const uid_t served = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  // Goes with the script that started it, however that ends.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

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
    std::uint16_t port = 0;
    timeval wait{5, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &who, &len) == 0 && who.uid == served &&
        ::recv(client, &port, sizeof port, MSG_WAITALL) == sizeof port) {
      const int fd = connect_loopback(ntohs(port));
      answer(client, fd);
      if (fd >= 0) ::close(fd);
    }
    ::close(client);
  }
}
