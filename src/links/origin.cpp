/*
 * Turns an untrusted address string into a normalised scheme, host and optional port, or refuses
 * it. The text flows one way through parse_origin: it is cleaned, split into scheme, authority and
 * tail, and the authority's host goes through parse_host, which sends it to the IPv6 parser, the
 * IPv4 parser or the plain-name path. An empty optional from a helper ends the parse, so no partly
 * filled Origin is returned. Equivalent spellings are folded together on the way, which lets the
 * serialised forms be compared as strings.
 */
#include "links/origin.hpp"

#include <arpa/inet.h>
#include <array>
#include <vector>

namespace halvenor::links {
namespace {

// ASCII only and independent of the locale; unlike the <cctype> functions, these are also defined
// for negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_hex has accepted; anything else gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Leading and trailing C0 controls and spaces go, and tabs and line breaks anywhere.
std::string preprocess(std::string_view text) {
  // The casts below matter where char is signed: a byte of 0x80 or more would otherwise compare as
  // negative and be trimmed like a space.
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x1f || c == 0x7f) return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// Decodes once, left to right, and copies a malformed escape unchanged. A "%" that survives, from
// "%zz" or from "%25", is then refused by forbidden_domain_byte.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Gives at least one piece, even for empty text, so callers may use back() unchecked. The pieces
// are views into the caller's string and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4, looking only at its last label after one trailing
// dot is ignored. "1.2.3.4." and "example.0x1f" qualify; "1.2.3.com" does not.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x') {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

// Reads one part in the radix its prefix selects: "0x1f" is 31, "017" is 15, "10" is 10. A bare
// "0x" counts as 0, while "08" is refused because 8 is no octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // 64 bits cannot overflow. The value returned here reaches even the largest limit in
    // parse_ipv4, so the address is refused whatever digits follow.
    if (value > 0xffffffffull) return std::uint64_t{0x100000000ull};  // too large either way
  }
  return value;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    const auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier ones leave: "127.1" has two parts, so the limit
  // is 2^24 and the result is 127.0.0.1. With a single part the limit is 2^32, which is why the
  // shift is done in 64 bits.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Bracketed IPv6 written the way browsers print it: lower-case hexadecimal pieces, the
// first longest run of two or more zero pieces compressed to "::".
std::optional<std::string> parse_ipv6(std::string_view inside) {
  const std::string text(inside);
  // Besides refusing zone suffixes such as "%eth0", this keeps out embedded NUL bytes, at which
  // inet_pton would stop reading and accept just the start of the text.
  for (char c : text)
    if (!(is_hex(c) || c == ':' || c == '.')) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // Starting the best length at 1 leaves a lone zero piece uncompressed, and the strict comparison
  // below keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // a run at the very start needs both. Pieces 1:0:0:2:0:0:0:3 come out as "[1:0:0:2::3]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    // The do-while makes a zero piece print as "0" rather than as nothing.
    do { piece.insert(piece.begin(), hex[v & 0xf]); v >>= 4; } while (v);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  // Decoding has to precede the checks and the lower-casing, so that "%2F" is refused as a slash
  // and "%41" becomes "a".
  const std::string decoded = percent_decode(raw);
  if (decoded.empty()) return std::nullopt;
  std::string host;
  for (char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::nullopt;  // internationalised names are not modelled
    if (forbidden_domain_byte(b)) return std::nullopt;
    host.push_back(lower(c));
  }
  // There is no falling back to a name: "example.1" ends in a number, fails as IPv4 and is
  // refused.
  if (ends_in_a_number(host)) return parse_ipv4(host);
  return host;
}

}  // namespace

std::string Origin::serialise() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + "/";
}

std::uint16_t Origin::effective_port() const { return port ? *port : default_port(scheme); }

std::optional<Origin> parse_origin(std::string_view text) {
  const std::string input = preprocess(text);
  // A view into `input`, which must stay unchanged while the pieces below are in use; the Origin
  // keeps its own copies.
  std::string_view rest(input);

  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) return std::nullopt;
  std::string scheme;
  for (char c : rest.substr(0, colon)) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    scheme.push_back(lower(c));
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Any number of slashes or backslashes may follow the scheme, even none, so "https:example.com"
  // and "https:\\example.com" name the same host.
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // credentials

  // The port follows the last colon outside brackets.
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  // In "[::1]" the last colon lies before the bracket and belongs to the address; in "[::1]:8080"
  // it lies after it and starts the port.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }

  Origin origin;
  origin.scheme = scheme;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  origin.host = *host;
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested at each digit, so a long run of digits cannot overflow the 32-bit value; leading
      // zeros are harmless.
      if (value > 65535) return std::nullopt;
    }
    if (value != default_port(scheme)) origin.port = static_cast<std::uint16_t>(value);
  }

  // Path exactly "/" (or none, which browsers make "/"); no query, no fragment.
  if (!(tail.empty() || tail == "/" || tail == "\\")) return std::nullopt;
  return origin;
}

}  // namespace halvenor::links
