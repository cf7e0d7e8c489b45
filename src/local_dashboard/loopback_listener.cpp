#include "local_dashboard/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "util/os_error.hpp"

namespace halvenor::local_dashboard {
namespace {

// A listener on the address, or -1 with errno set.
int listen_on(const sockaddr* address, socklen_t length) {
  util::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (address->sa_family == AF_INET6) {
    // Only [::1] itself: a socket that also took IPv4 would collide with our own 127.0.0.1.
    const int only = 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return -1;
  }
  if (::bind(fd.get(), address, length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return -1;
  return fd.release();
}

}  // namespace

bool no_ipv6_loopback(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL; }

util::Result<LoopbackListeners> listen_on_loopbacks(std::uint16_t port, int attempts) {
  // Ports given back stay bound until we are done, so the system does not offer them again.
  std::vector<util::UniqueFd> refused;
  for (int attempt = 0;; ++attempt) {
    LoopbackListeners out;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    out.ipv4.reset(listen_on(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    socklen_t length = sizeof v4;
    if (!out.ipv4 || ::getsockname(out.ipv4.get(), reinterpret_cast<sockaddr*>(&v4), &length) != 0)
      return util::fail(util::last_os_error_text());
    out.port = ntohs(v4.sin_port);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(out.port);
    out.ipv6.reset(listen_on(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
    if (out.ipv6) return out;
    const int error = errno;
    if (no_ipv6_loopback(error)) return out;
    // Someone holds this port on [::1]; when the system chose it, let it choose again.
    if (port != 0 || error != EADDRINUSE || attempt + 1 >= attempts) return util::fail(util::os_error_text(error));
    refused.push_back(std::move(out.ipv4));
  }
}

}  // namespace halvenor::local_dashboard
