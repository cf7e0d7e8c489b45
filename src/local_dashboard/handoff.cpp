#include "local_dashboard/handoff.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "local_dashboard/peer_owner.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace halvenor::local_dashboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefusal =
    "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// The page around the sentence of a refused sign-in; it loads nothing and runs nothing.
constexpr std::string_view kRefusalPageHead =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\nContent-Length: ";
constexpr std::string_view kRefusalPageBefore =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Halvenor</title></head><body><p>";
constexpr std::string_view kRefusalPageAfter = "</p></body></html>\n";
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{100};
constexpr std::array<std::uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_token_chars(std::string_view s) {
  for (char c : s)
    if (!token_char(c)) return false;
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void set_timeout(int fd, int option, std::chrono::milliseconds left) {
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::chrono::milliseconds until(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closes after the answer so that bytes the peer sent and we never read do not turn the
// close into a reset that discards the answer; bounded in time and size.
void close_after_answer(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto stop = Clock::now() + kDrainTime;
  std::size_t drained = 0;
  char buf[kReadChunk];
  while (drained < kDrainLimit && Clock::now() < stop) {
    set_timeout(fd, SO_RCVTIMEO, until(stop));
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// At most this many tries to accept on one listener before the others get a turn.
constexpr int kAcceptBatch = 64;

// One of the user's connections: reading its request head, or answered and being drained
// before it is closed.
struct Pending {
  util::UniqueFd fd;
  Clock::time_point until;  // the connection deadline while reading; the end of the drain after
  std::string head;
  bool answered = false;
  std::size_t drained = 0;
  bool ready = false;  // something arrived (or the peer went) at the last wait
};

// Refuses a connection that we will not serve (another account's, or one too many) and lets
// it go at once: no waiting for its bytes, and a reset rather than an orderly close, so it
// leaves nothing behind here.
void turn_away(int fd) {
  (void)::send(fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

enum class Read { waiting, complete, refused };

// Takes what has arrived of a request head without waiting for more. The head is refused
// when the peer fails or closes, or when 8,192 bytes came without its end.
Read read_more(Pending& p) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::waiting;
    if (n <= 0) return Read::refused;
    p.head.append(buf, static_cast<std::size_t>(n));
    if (p.head.find(kHeadEnd) != std::string::npos) return Read::complete;
    if (p.head.size() >= kHeadLimit) return Read::refused;
  }
}

// Answers with the refusal and keeps the connection a little while for what the peer still
// sends, as close_after_answer does, but without waiting here.
void refuse(Pending& p, Clock::time_point now) {
  (void)::send(p.fd.get(), kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(p.fd.get(), SHUT_WR);
  p.answered = true;
  p.until = now + kDrainTime;
}

// Discards what has arrived on an answered connection; false once it is done with.
bool drain(Pending& p) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    p.drained += static_cast<std::size_t>(n);
    if (p.drained >= kDrainLimit) return false;
  }
}

// The two listeners, each with our end of its connections and the time until which it rests
// after a passing accept failure.
struct Listeners {
  int fds[2];
  Endpoint local[2];
  Clock::time_point resume[2] = {};
};

// A connection just taken off a listener, with its two ends.
struct Accepted {
  util::UniqueFd fd;
  ConnectionEnds ends;
};

// Takes the connections waiting on the listeners, a batch at most from each, into `taken`.
// One whose address is of no family we know is let go at once. False when accepting failed in
// a way that ends serving.
bool take_waiting(Listeners& listeners, const ServeOptions& options, Clock::time_point now,
                  std::vector<Accepted>& taken) {
  for (std::size_t i = 0; i < std::size(listeners.fds); ++i) {
    const int listener = listeners.fds[i];
    if (listener < 0 || now < listeners.resume[i]) continue;
    for (int tries = 0; tries < kAcceptBatch; ++tries) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      auto* peer = reinterpret_cast<sockaddr*>(&address);
      const int conn = options.accept_connection ? options.accept_connection(listener, peer, &length)
                                                 : ::accept4(listener, peer, &length, SOCK_CLOEXEC);
      if (conn >= 0) {
        const auto far = endpoint_of(address);
        if (!far) {
          turn_away(conn);
          continue;
        }
        taken.push_back(Accepted{util::UniqueFd(conn), ConnectionEnds{*far, listeners.local[i]}});
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      // A peer that gave up before we accepted it must not end the hand-off for everyone;
      // the pause keeps a lasting shortage from spinning.
      if (!accept_error_is_transient(error)) return false;
      listeners.resume[i] = now + options.accept_poll;
      break;
    }
  }
  return true;
}

// Waits until a listener has a connection or a pending one has something to read, or until
// `wake`; marks the pending connections that are ready.
void wait_for_activity(const Listeners& listeners, std::vector<Pending>& pending, Clock::time_point now,
                       Clock::time_point wake) {
  std::vector<pollfd> watched;
  for (std::size_t i = 0; i < std::size(listeners.fds); ++i)
    if (listeners.fds[i] >= 0 && now >= listeners.resume[i]) watched.push_back({listeners.fds[i], POLLIN, 0});
  const std::size_t first = watched.size();
  for (const auto& p : pending) {
    watched.push_back({p.fd.get(), POLLIN, 0});
    wake = std::min(wake, p.until);
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
  const bool polled = ::poll(watched.data(), watched.size(), static_cast<int>(wait.count())) >= 0;
  for (std::size_t j = 0; j < pending.size(); ++j) pending[j].ready = polled && watched[first + j].revents != 0;
}

}  // namespace

std::string_view refusal_response() { return kRefusal; }

std::string refusal_page(std::string_view sentence) {
  std::string body(kRefusalPageBefore);
  for (const char c : sentence) {
    switch (c) {
      case '&': body += "&amp;"; break;
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      default: body += c;
    }
  }
  body += kRefusalPageAfter;
  return std::string(kRefusalPageHead) + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string handoff_response(std::string_view session, std::uint16_t dashboard_port) {
  std::string r = "HTTP/1.1 303 See Other\r\n";
  r += "Location: http://" + std::string(kLoopbackHost) + ":" + std::to_string(dashboard_port) + "/\r\n";
  r += "Set-Cookie: halvenor_session=" + std::string(session) + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000\r\n";
  r += "Cache-Control: no-store\r\n";
  r += "Referrer-Policy: no-referrer\r\n";
  r += "Content-Length: 0\r\n";
  r += "Connection: close\r\n\r\n";
  return r;
}

bool accept_request(std::string_view head, std::string_view nonce, std::string_view expected_host) {
  if (!util::valid_utf8(head)) return false;
  const std::string request_line = "GET /" + std::string(nonce) + " HTTP/1.1";
  std::size_t pos = 0;
  bool first = true;
  int hosts = 0;
  while (pos <= head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? head.size() + 1 : end + 2;
    if (first) {
      if (line != request_line) return false;
      first = false;
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "Host")) {
      if (value != expected_host) return false;
      ++hosts;
    } else if (equals_ignoring_ascii_case(name, "Origin")) {
      return false;
    } else if (equals_ignoring_ascii_case(name, "Sec-Fetch-Site")) {
      if (value != "none" && value != "same-origin") return false;
    }
  }
  return !first && hosts == 1;
}

util::Result<Handoff> Handoff::create(std::string session, std::string nonce, std::uint16_t dashboard_port) {
  if (session.size() != kSessionLength || session.compare(0, kSessionPrefix.size(), kSessionPrefix) != 0 ||
      !all_token_chars(session) || nonce.size() != kNonceLength || !all_token_chars(nonce) || dashboard_port == 0)
    return util::fail(std::string(kInvalidHandoff));
  auto listeners = listen_on_loopbacks();
  if (!listeners) return listeners.failure();
  return Handoff(std::move(listeners).value(), std::move(session), std::move(nonce), dashboard_port);
}

Handoff::Handoff(LoopbackListeners listeners, std::string session, std::string nonce, std::uint16_t dashboard_port)
    : listeners_(std::move(listeners)), session_(std::move(session)), nonce_(std::move(nonce)),
      dashboard_port_(dashboard_port) {}

Handoff::Handoff(Handoff&& other) noexcept
    : listeners_(std::move(other.listeners_)), session_(std::move(other.session_)), nonce_(std::move(other.nonce_)),
      dashboard_port_(other.dashboard_port_) {}

Handoff::~Handoff() { forget(); }

void Handoff::forget() {
  listeners_.ipv4.reset();
  listeners_.ipv6.reset();
  ::explicit_bzero(session_.data(), session_.size());
  ::explicit_bzero(nonce_.data(), nonce_.size());
  session_.clear();
  nonce_.clear();
}

std::string Handoff::url() const {
  return "http://" + std::string(kLoopbackHost) + ":" + std::to_string(listeners_.port) + "/" + nonce_;
}

bool accept_error_is_transient(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    // Errors still pending on the new connection, which the system reports through accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void Handoff::serve(Handoff handoff, std::chrono::milliseconds time_limit, ServeOptions options) {
  const auto deadline = Clock::now() + time_limit;
  const std::string expected_host = std::string(kLoopbackHost) + ":" + std::to_string(handoff.listeners_.port);
  const std::uint16_t port = handoff.listeners_.port;
  Listeners listeners{{handoff.listeners_.ipv4.get(), handoff.listeners_.ipv6.get()},
                      {ipv4_endpoint(INADDR_LOOPBACK, port), ipv6_endpoint(kIpv6Loopback, port)}};
  std::vector<Pending> pending;
  PeerOwners owners;
  std::vector<Accepted> taken;
  std::optional<DashboardHold> hold;
  Clock::time_point answered;

  // The address is readable by every local account, so a connection from another one is
  // let go before a byte of it is read, and nothing it does holds up the user's browser. A
  // flood of them is what the listener mostly does then: their owners are asked for a batch
  // at a time, over one socket kept for the whole hand-off.
  auto admit = [&](Accepted& a, const util::Result<uid_t>& owner) {
    const int conn = a.fd.release();
    if (!owner || *owner != options.user) return turn_away(conn);
    const int flags = ::fcntl(conn, F_GETFL);
    if (flags < 0 || ::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(conn);
      return;
    }
    if (pending.size() >= options.pending_limit) return turn_away(conn);
    Pending p;
    p.fd.reset(conn);
    p.until = std::min(Clock::now() + options.connection_limit, deadline);
    pending.push_back(std::move(p));
  };

  for (bool finished = false; !finished;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    taken.clear();
    const bool going_on = take_waiting(listeners, options, now, taken);
    if (!taken.empty()) {
      std::vector<ConnectionEnds> ends;
      ends.reserve(taken.size());
      for (const auto& a : taken) ends.push_back(a.ends);
      const auto found = owners.lookup(ends);
      for (std::size_t i = 0; i < taken.size(); ++i) admit(taken[i], found[i]);
    }
    if (!going_on) break;
    // Never longer than the pause between attempts to accept.
    wait_for_activity(listeners, pending, now, std::min(deadline, now + options.accept_poll));

    now = Clock::now();
    for (auto& p : pending) {
      if (p.answered) {
        if ((p.ready && !drain(p)) || now >= p.until) p.fd.reset();
        continue;
      }
      const Read read = p.ready ? read_more(p) : Read::waiting;
      if (read == Read::complete && accept_request(p.head, handoff.nonce_, expected_host) && now < deadline) {
        set_timeout(p.fd.get(), SO_SNDTIMEO, options.write_limit);
        // The redirect sends the cookie on to whoever listens on the dashboard's port when the
        // browser follows it, and a port the runtime holds on one loopback only leaves the
        // other to any account: it is held from before the last look at who listens until the
        // browser has been. No session when that look finds anyone else, and no second chance
        // within this hand-off.
        auto held = hold_dashboard_port(handoff.dashboard_port_, options.user, owners);
        util::Status verdict;
        if (held) {
          std::string response = handoff_response(handoff.session_, handoff.dashboard_port_);
          send_all(p.fd.get(), response);
          ::explicit_bzero(response.data(), response.size());
          hold = std::move(held).value();
        } else {
          // The browser shows whatever page it is given: the person who asked learns why there.
          send_all(p.fd.get(), refusal_page(held.error()));
          verdict = held.failure();
        }
        answered = Clock::now();
        close_after_answer(p.fd.release());
        if (options.on_answer) options.on_answer(verdict);
        finished = true;
        break;
      }
      if (read != Read::waiting || now >= p.until) refuse(p, now);
    }
    std::erase_if(pending, [](const Pending& p) { return !p.fd; });
  }

  // Whoever is still waiting for an answer gets the refusal.
  for (auto& p : pending)
    if (!p.answered) (void)::send(p.fd.get(), kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  pending.clear();
  handoff.forget();

  // The browser follows the redirect and loads the dashboard meanwhile; then a runtime may
  // have the port's free addresses again.
  if (hold && (hold->ipv4 || hold->ipv6)) {
    const Clock::duration rest = std::max(deadline - answered, Clock::duration::zero());
    const Clock::duration at_least = options.hold_at_least, at_most = options.hold_at_most;
    std::this_thread::sleep_until(answered + std::max(at_least, std::min(rest, at_most)));
  }
}

}  // namespace halvenor::local_dashboard
