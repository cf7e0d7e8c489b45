#pragma once
// Parsing of web origins as browsers parse URLs, restricted to what the console accepts as a
// dashboard address: an "http" or "https" URL with a host, no credentials, the path "/"
// (or none) and neither query nor fragment. Forms a browser would accept but that this
// parser does not model (internationalised host names, dot segments in the path) are
// refused rather than guessed at. Pure: no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::links {

struct Origin {
  std::string scheme;               // "http" or "https"
  std::string host;                 // lower-case name, dotted IPv4 or bracketed IPv6
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default

  // "scheme://host[:port]/"
  std::string serialise() const;
  // The port that the origin reaches, default included.
  std::uint16_t effective_port() const;
};

std::optional<Origin> parse_origin(std::string_view text);

}  // namespace halvenor::links
