// The head of the request a browser sends to the dashboard sign-in listener, read as hostile.
// An accepted head starts with the one request line, names the expected host exactly once and
// carries no origin; the same head always gives the same answer.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head = halvenor::fuzz::text_of(data, size);
  const std::string_view nonce = halvenor::fuzz::sign_in_nonce, host = halvenor::fuzz::sign_in_host;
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
    const std::string_view name = line.substr(0, colon);
    require(!ascii_case_equal(name, "Origin"));
    if (ascii_case_equal(name, "Host")) ++hosts;
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  require(hosts == 1);
  // Another nonce never opens the same door.
  require(!dashboard::accept_request(head, "x" + std::string(nonce.substr(1)), host));
  return 0;
}
