#pragma once
// The one-shot sign-in listener of the local dashboard: it hands the local runtime's session
// to the browser as a cookie on a redirect, to exactly one well-formed request, within a
// time limit. Everything read from the socket is treated as hostile.
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "local_dashboard/dashboard_port.hpp"
#include "local_dashboard/loopback_listener.hpp"
#include "local_dashboard/peer_owner.hpp"
#include "util/result.hpp"

namespace halvenor::local_dashboard {

inline constexpr std::string_view kLoopbackHost = "localhost";
// Token prefix of the sessions that the local runtime issues.
inline constexpr std::string_view kSessionPrefix = "hvls_";
inline constexpr std::size_t kSessionLength = 48;
inline constexpr std::size_t kNonceLength = 43;
inline constexpr std::string_view kInvalidHandoff = "Invalid dashboard handoff";

struct ServeOptions {
  // The only account whose connections are served; every other one is refused and closed
  // as soon as it is accepted.
  uid_t user = ::geteuid();
  std::chrono::milliseconds connection_limit{2000};
  std::chrono::milliseconds accept_poll{10};
  std::chrono::milliseconds write_limit{1000};
  // How many of the user's connections may be waiting for their request at once; a browser
  // opens a few spare ones. One more is refused at once.
  std::size_t pending_limit = 32;
  // Takes the next connection off the listener, with accept4's arguments and result (a
  // descriptor and the peer's address, or -1 with errno set). Empty: accept4 itself.
  std::function<int(int listener, sockaddr* address, socklen_t* length)> accept_connection;
  // After the answer that carried the session, the dashboard's port stays held
  // (hold_dashboard_port) while the browser follows the redirect and loads the dashboard: for
  // the rest of the serve window, but at least `hold_at_least` and at most `hold_at_most`
  // after the answer.
  std::chrono::milliseconds hold_at_least{5000};
  std::chrono::milliseconds hold_at_most{60'000};
  // Told once, on the serving thread, when the good request has had its answer: success when
  // the session went with it, else the sentence the browser was shown instead. Not told when
  // no good request came.
  std::function<void(const util::Status&)> on_answer;
};

// Whether a failed accept leaves the listener fit to go on: an interrupted call, a peer
// that gave up or failed before we took it, or a passing shortage of descriptors or memory.
bool accept_error_is_transient(int error);

class Handoff {
 public:
  // Checks the session, nonce and port and listens on one port on both loopback addresses
  // (listen_on_loopbacks: the system's choice, else a port found outside the range it hands
  // out). Fails with "Invalid dashboard handoff" or the system's error.
  static util::Result<Handoff> create(std::string session, std::string nonce, std::uint16_t dashboard_port);

  Handoff(Handoff&& other) noexcept;
  Handoff& operator=(Handoff&&) = delete;
  Handoff(const Handoff&) = delete;
  ~Handoff();

  // "http://localhost:<listener port>/<nonce>"
  std::string url() const;
  std::uint16_t listener_port() const { return listeners_.port; }

  // Serves until one hand-off succeeded, the time limit passed or accepting failed; then
  // closes the listeners and forgets the session. At the good request the dashboard's port is
  // held wherever no trusted listener has it (hold_dashboard_port); when another account
  // listens there, or something unknown holds it, that request gets the refusal instead and
  // serving ends: the session goes nowhere. Otherwise the hold lasts as ServeOptions says
  // before this returns. The user's connections are read side by side, each within its own
  // limits, so a slow one holds up none of the others.
  static void serve(Handoff handoff, std::chrono::milliseconds time_limit, ServeOptions options = {});

 private:
  Handoff(LoopbackListeners listeners, std::string session, std::string nonce, std::uint16_t dashboard_port);
  void forget();

  LoopbackListeners listeners_;
  std::string session_;
  std::string nonce_;
  std::uint16_t dashboard_port_ = 0;
};

// The fixed refusal response.
std::string_view refusal_response();
// The refusal of the good request itself, which the person who asked for the sign-in sees:
// a short page that says why, and nothing of the session or of the request.
std::string refusal_page(std::string_view sentence);
// The hand-off response for a session and the dashboard port.
std::string handoff_response(std::string_view session, std::uint16_t dashboard_port);

// Whether `head` (the bytes of one request head) is the one request that gets the session.
bool accept_request(std::string_view head, std::string_view nonce, std::string_view expected_host);

}  // namespace halvenor::local_dashboard
