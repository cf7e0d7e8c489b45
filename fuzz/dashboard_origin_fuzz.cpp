// A dashboard address as the page sends it, read as a web origin. An accepted address is an
// http or https origin whose host is in lower case and holds no byte a host may not hold,
// whose port is left out when it is the scheme's own, and which carried no credentials, query
// or fragment; its written form reads back as itself, and neither letter case nor an explicit
// default port changes what it denotes.
#include <algorithm>

#include "fuzz_support.hpp"
#include "links/origin.hpp"

namespace links = halvenor::links;
using halvenor::fuzz::require;

namespace {

bool same(const std::optional<links::Origin>& a, const std::optional<links::Origin>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->scheme == b->scheme && a->host == b->host && a->port == b->port);
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A host as an origin may carry it: a bracketed IPv6 address in lower-case hexadecimal, or a
// name of printable ASCII without upper case and without the bytes that end or split a host.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 4 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return hex_digit(c) || c == ':' || c == '.'; });
  }
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return std::all_of(host.begin(), host.end(), [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && !(c >= 'A' && c <= 'Z') && forbidden.find(c) == std::string_view::npos;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = halvenor::fuzz::text_of(data, size);
  const std::optional<links::Origin> origin = links::parse_origin(text);

  // Letter case never matters to the scheme or the host, and the path can only be "/".
  std::string shouted(text);
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), upper);
  require(same(links::parse_origin(shouted), origin));
  if (!origin) return 0;

  require(origin->scheme == "http" || origin->scheme == "https");
  require(valid_host(origin->host));
  const std::uint16_t default_port = origin->scheme == "https" ? 443 : 80;
  require(origin->port != default_port);
  require(origin->effective_port() == origin->port.value_or(default_port));

  // Tabs and line breaks are dropped anywhere; what is left names no user, query or fragment.
  std::string kept(text);
  std::erase_if(kept, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  require(kept.find_first_of("@?#") == std::string::npos);

  // The written form reads back as the same origin and writes the same again.
  const std::string written = origin->serialise();
  const std::optional<links::Origin> again = links::parse_origin(written);
  require(same(again, origin) && again->serialise() == written);

  // Naming the port it reaches, default or not, denotes the same origin.
  const std::string explicit_port =
      origin->scheme + "://" + origin->host + ":" + std::to_string(origin->effective_port()) + "/";
  require(same(links::parse_origin(explicit_port), origin));
  return 0;
}
