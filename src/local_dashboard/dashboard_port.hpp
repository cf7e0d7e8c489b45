#pragma once
// Who the sign-in's redirect reaches. The browser follows it, with the session, to
// "localhost" at the dashboard's port, trying [::1] and 127.0.0.1, and meets whoever listens
// there then: that must be the user or the system. A check alone says nothing about the moment
// the browser arrives (10-100 ms later, time enough for another account to bind and listen),
// so the console also holds the port itself, bound without listening, on each loopback address
// that no trusted listener reaches, until the browser has been and gone.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "local_dashboard/peer_owner.hpp"
#include "util/result.hpp"

namespace halvenor::local_dashboard {

// Why no session goes to the dashboard's port.
inline constexpr std::string_view kForeignDashboardListener =
    "Another account on this computer is listening on the local dashboard's port, so sign-in was stopped.";
inline constexpr std::string_view kDashboardListenersUnknown =
    "Could not check who is listening on the local dashboard's port, so sign-in was stopped.";

// What became of binding the dashboard's port on one loopback address.
enum class Claim : std::uint8_t {
  held,    // bound by us: no other account can bind it now, and a connection there is refused
  taken,   // something has it bound already, listening or not
  absent,  // the machine has no such address (no IPv6 loopback): nobody can bind it
};

// The two loopback addresses of the dashboard's port, as binding them went.
struct Claims {
  Claim ipv4 = Claim::held;
  Claim ipv6 = Claim::held;
};

// Whether the redirect may carry the session. Every listener that a browser sent to "localhost"
// reaches (on 127.0.0.1, on [::1] or on a wildcard address) must be `user`'s or the system's
// (root); a list that could not be had stops the sign-in too. And a loopback address found
// taken must be reached by one of those trusted listeners: otherwise a socket bound there
// without listening holds it, which no list shows and whose owner may start listening at any
// moment; that stops the sign-in with the sentence for not knowing who listens.
util::Status only_trusted_listeners(const util::Result<std::vector<ListeningSocket>>& listeners, uid_t user,
                                    Claims claims = {});
// The same for whoever listens on the port now, before anything is held.
util::Status check_dashboard_port(std::uint16_t port, uid_t user, PeerOwners& owners);

// One loopback address of the dashboard's port, bound by this process without listening.
// Sign-ins whose holds overlap share it (our own socket is no stranger's), and it is let go
// when the last of them drops it.
class HeldAddress {
 public:
  HeldAddress() = default;
  HeldAddress(HeldAddress&& other) noexcept;
  HeldAddress& operator=(HeldAddress&& other) noexcept;
  HeldAddress(const HeldAddress&) = delete;
  HeldAddress& operator=(const HeldAddress&) = delete;
  ~HeldAddress();

  // Holds the address, sharing this process's hold of it when there is one; nothing, with
  // errno set, when it cannot be bound.
  static std::optional<HeldAddress> take(bool ipv6, std::uint16_t port);
  explicit operator bool() const { return port_ != 0; }

 private:
  HeldAddress(bool ipv6, std::uint16_t port) : ipv6_(ipv6), port_(port) {}
  void release();

  bool ipv6_ = false;
  std::uint16_t port_ = 0;
};

// The dashboard's port on the loopback addresses that were free; let go when dropped.
struct DashboardHold {
  HeldAddress ipv4;
  HeldAddress ipv6;
};

// Binds the port on 127.0.0.1 and on [::1] (IPv6 only) wherever it is free, without address
// reuse, so that no other account can bind either address, a wildcard or a mapped address that
// covers it while we hold it; then asks who listens (only_trusted_listeners). The hold when the
// session may go, else the sentence, with nothing held. An address that cannot be bound for
// another reason cannot be kept from others either: "Could not check who is listening...".
util::Result<DashboardHold> hold_dashboard_port(std::uint16_t port, uid_t user, PeerOwners& owners);

}  // namespace halvenor::local_dashboard
