// The head of the request a browser sends to the dashboard sign-in listener, read as hostile.
// An accepted head is UTF-8, starts with the one request line, and its header lines up to the
// first empty one each hold a colon, name the expected host exactly once (the name in any
// letter case, the value with white space around it), carry no origin, and give the fetch
// site only as "none" or "same-origin". An accepted head with one more host, an origin, a
// cross-site fetch or another nonce is refused; the same head always gives the same answer.
#include <array>

#include "fuzz_seeds.hpp"
#include "fuzz_support.hpp"
#include "local_dashboard/handoff.hpp"

namespace dashboard = halvenor::local_dashboard;
using halvenor::fuzz::require;

namespace {

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head = halvenor::fuzz::text_of(data, size);
  const std::string_view nonce = halvenor::fuzz::sign_in_nonce;
  static const std::string host = halvenor::fuzz::sign_in_host();
  const bool accepted = dashboard::accept_request(head, nonce, host);
  require(dashboard::accept_request(head, nonce, host) == accepted);
  if (!accepted) return 0;

  const std::string request_line = "GET /" + std::string(nonce) + " HTTP/1.1";
  require(head.starts_with(request_line));
  require(head.size() == request_line.size() || head.substr(request_line.size()).starts_with("\r\n"));
  // Header lines up to the first empty one.
  std::size_t pos = request_line.size() + 2;
  int hosts = 0;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    require(colon != std::string_view::npos);
    const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
    require(!ascii_case_equal(name, "Origin"));
    if (ascii_case_equal(name, "Host")) {
      require(value == host);
      ++hosts;
    }
    if (ascii_case_equal(name, "Sec-Fetch-Site")) require(value == "none" || value == "same-origin");
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  require(hosts == 1);

  // Another nonce never opens the same door, and neither does the head with one line more
  // that the rules refuse, whatever the letter case of its name.
  require(!dashboard::accept_request(head, "x" + std::string(nonce.substr(1)), host));
  const std::string after_request_line(head.substr(request_line.size() + 2 > head.size() ? head.size()
                                                                                         : request_line.size() + 2));
  const std::array<std::string, 4> refused_lines = {"hOsT: " + host, "Origin: null", "sec-fetch-site: cross-site",
                                                    "Sec-Fetch-Site:  same-site "};
  for (const std::string& line : refused_lines) {
    const std::string longer = request_line + "\r\n" + line + "\r\n" + after_request_line;
    require(!dashboard::accept_request(longer, nonce, host));
  }
  return 0;
}
