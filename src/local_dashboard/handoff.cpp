#include "local_dashboard/handoff.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <optional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "local_dashboard/peer_owner.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace halvenor::local_dashboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefusal =
    "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{100};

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

// Reads one request head. Gives nothing when the peer fails, closes, stalls past the
// connection deadline or sends too much without ending its head.
std::optional<std::string> read_head(int fd, Clock::time_point connection_deadline) {
  std::string received;
  char buf[kReadChunk];
  for (;;) {
    if (Clock::now() >= connection_deadline) return std::nullopt;
    set_timeout(fd, SO_RCVTIMEO, until(connection_deadline));
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    received.append(buf, static_cast<std::size_t>(n));
    if (received.find(kHeadEnd) != std::string::npos) return received;
    if (received.size() >= kHeadLimit) return std::nullopt;
  }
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

}  // namespace

std::string_view refusal_response() { return kRefusal; }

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

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(util::last_os_error_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string error = util::last_os_error_text();
    ::close(fd);
    return util::fail(error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const std::string error = util::last_os_error_text();
    ::close(fd);
    return util::fail(error);
  }
  return Handoff(fd, ntohs(addr.sin_port), std::move(session), std::move(nonce), dashboard_port);
}

Handoff::Handoff(int fd, std::uint16_t listener_port, std::string session, std::string nonce,
                 std::uint16_t dashboard_port)
    : fd_(fd), listener_port_(listener_port), session_(std::move(session)), nonce_(std::move(nonce)),
      dashboard_port_(dashboard_port) {}

Handoff::Handoff(Handoff&& other) noexcept
    : fd_(other.fd_), listener_port_(other.listener_port_), session_(std::move(other.session_)),
      nonce_(std::move(other.nonce_)), dashboard_port_(other.dashboard_port_) {
  other.fd_ = -1;
}

Handoff::~Handoff() { forget(); }

void Handoff::forget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::explicit_bzero(session_.data(), session_.size());
  ::explicit_bzero(nonce_.data(), nonce_.size());
  session_.clear();
  nonce_.clear();
}

std::string Handoff::url() const {
  return "http://" + std::string(kLoopbackHost) + ":" + std::to_string(listener_port_) + "/" + nonce_;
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
  const std::string expected_host = std::string(kLoopbackHost) + ":" + std::to_string(handoff.listener_port_);
  for (;;) {
    if (Clock::now() >= deadline) break;
    const int conn = options.accept_connection ? options.accept_connection(handoff.fd_)
                                               : ::accept4(handoff.fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        std::this_thread::sleep_for(options.accept_poll);
        continue;
      }
      // A peer that gave up before we accepted it must not end the hand-off for everyone;
      // the pause keeps a lasting shortage from spinning.
      if (accept_error_is_transient(error)) {
        if (error != EINTR) std::this_thread::sleep_for(options.accept_poll);
        continue;
      }
      break;
    }
    // The address is readable by every local account, so a connection from another one is
    // refused before a byte of it is read, and the code stays good for the real browser.
    const auto owner = peer_owner(conn);
    const bool ours = owner && *owner == options.user;
    const auto connection_deadline = std::min(Clock::now() + options.connection_limit, deadline);
    const auto head = ours ? read_head(conn, connection_deadline) : std::nullopt;
    const bool accepted = head && accept_request(*head, handoff.nonce_, expected_host) && Clock::now() < deadline;
    set_timeout(conn, SO_SNDTIMEO, options.write_limit);
    if (accepted) {
      std::string response = handoff_response(handoff.session_, handoff.dashboard_port_);
      send_all(conn, response);
      ::explicit_bzero(response.data(), response.size());
      close_after_answer(conn);
      break;
    }
    send_all(conn, kRefusal);
    close_after_answer(conn);
  }
  handoff.forget();
}

}  // namespace halvenor::local_dashboard
