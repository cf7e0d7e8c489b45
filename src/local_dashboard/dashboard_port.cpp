#include "local_dashboard/dashboard_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "local_dashboard/loopback_listener.hpp"

namespace halvenor::local_dashboard {
namespace {

constexpr std::array<std::uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> kIpv6Any{};
// The system's own account: a service published by it (a proxy of the local runtime, say) is
// as trusted as the console's user.
constexpr uid_t kSystemAccount = 0;

// Whether a browser sent to "localhost" can reach a socket listening on this address: the two
// loopback addresses and the wildcard of each family, IPv4 ones in their mapped form.
bool reached_as_localhost(const Endpoint& local) {
  return local.address == kIpv6Loopback || local.address == kIpv6Any ||
         local == ipv4_endpoint(INADDR_LOOPBACK, local.port) || local == ipv4_endpoint(INADDR_ANY, local.port);
}

// Whether connections to 127.0.0.1 at the socket's port reach it. An IPv6 wildcard takes them
// only when it is known to take IPv4 too.
bool reaches_ipv4_loopback(const ListeningSocket& socket) {
  const Endpoint& local = socket.local;
  return local == ipv4_endpoint(INADDR_LOOPBACK, local.port) || local == ipv4_endpoint(INADDR_ANY, local.port) ||
         (local.address == kIpv6Any && socket.ipv6_only.has_value() && !*socket.ipv6_only);
}

// Whether connections to [::1] at the socket's port reach it.
bool reaches_ipv6_loopback(const ListeningSocket& socket) {
  return socket.local.address == kIpv6Loopback || socket.local.address == kIpv6Any;
}

bool trusted(const ListeningSocket& socket, uid_t user) {
  return socket.owner == user || socket.owner == kSystemAccount;
}

// A TCP socket bound to the loopback address at the port, neither listening nor reusing
// addresses; the IPv6 one for IPv6 alone. -1 with errno set when it cannot be had.
int bind_loopback(bool ipv6, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    length = sizeof *v4;
  }
  util::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  const int only = 1;
  if (ipv6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return -1;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
  return fd.release();
}

// The addresses this process holds, each with how many holds share it.
struct Shared {
  util::UniqueFd socket;
  int holds = 0;
};
std::mutex held_mutex;
// Never destroyed: a sign-in's thread may still be holding while the process exits.
std::map<std::pair<bool, std::uint16_t>, Shared>& held_addresses() {
  static auto* held = new std::map<std::pair<bool, std::uint16_t>, Shared>;
  return *held;
}

// Binds one loopback address into `held`; false when it can be neither had nor left alone.
bool claim(bool ipv6, std::uint16_t port, HeldAddress& held, Claim& claim) {
  auto taken = HeldAddress::take(ipv6, port);
  if (taken) {
    held = std::move(*taken);
    claim = Claim::held;
    return true;
  }
  const int error = errno;
  if (error == EADDRINUSE) {
    claim = Claim::taken;
    return true;
  }
  if (ipv6 && no_ipv6_loopback(error)) {
    claim = Claim::absent;
    return true;
  }
  return false;
}

}  // namespace

std::optional<HeldAddress> HeldAddress::take(bool ipv6, std::uint16_t port) {
  std::lock_guard lock(held_mutex);
  auto& held = held_addresses();
  const auto key = std::make_pair(ipv6, port);
  if (auto found = held.find(key); found != held.end()) {
    ++found->second.holds;
    return HeldAddress(ipv6, port);
  }
  util::UniqueFd socket(bind_loopback(ipv6, port));
  if (!socket) return std::nullopt;
  held.emplace(key, Shared{std::move(socket), 1});
  return HeldAddress(ipv6, port);
}

HeldAddress::HeldAddress(HeldAddress&& other) noexcept
    : ipv6_(other.ipv6_), port_(std::exchange(other.port_, 0)) {}

HeldAddress& HeldAddress::operator=(HeldAddress&& other) noexcept {
  if (this != &other) {
    release();
    ipv6_ = other.ipv6_;
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

HeldAddress::~HeldAddress() { release(); }

void HeldAddress::release() {
  if (port_ == 0) return;
  std::lock_guard lock(held_mutex);
  auto& held = held_addresses();
  if (auto found = held.find({ipv6_, port_}); found != held.end() && --found->second.holds == 0) held.erase(found);
  port_ = 0;
}

util::Status only_trusted_listeners(const util::Result<std::vector<ListeningSocket>>& listeners, uid_t user,
                                    Claims claims) {
  if (!listeners) return util::fail(std::string(kDashboardListenersUnknown));
  bool ipv4_reached = false, ipv6_reached = false;
  for (const ListeningSocket& socket : *listeners) {
    if (!reached_as_localhost(socket.local)) continue;
    if (!trusted(socket, user)) return util::fail(std::string(kForeignDashboardListener));
    ipv4_reached = ipv4_reached || reaches_ipv4_loopback(socket);
    ipv6_reached = ipv6_reached || reaches_ipv6_loopback(socket);
  }
  // While a trusted listener is there, nobody else can start listening on an address that
  // overlaps it; a socket that is merely bound can.
  if ((claims.ipv4 == Claim::taken && !ipv4_reached) || (claims.ipv6 == Claim::taken && !ipv6_reached))
    return util::fail(std::string(kDashboardListenersUnknown));
  return {};
}

util::Status check_dashboard_port(std::uint16_t port, uid_t user, PeerOwners& owners) {
  return only_trusted_listeners(owners.listeners_on(port), user);
}

util::Result<DashboardHold> hold_dashboard_port(std::uint16_t port, uid_t user, PeerOwners& owners) {
  DashboardHold hold;
  Claims claims;
  if (!claim(false, port, hold.ipv4, claims.ipv4) || !claim(true, port, hold.ipv6, claims.ipv6))
    return util::fail(std::string(kDashboardListenersUnknown));
  // Asked once both are held: from here on nobody else can take them, so what the list shows
  // of the rest is what the browser will meet.
  auto verdict = only_trusted_listeners(owners.listeners_on(port), user, claims);
  if (!verdict) return verdict.failure();
  return hold;
}

}  // namespace halvenor::local_dashboard
