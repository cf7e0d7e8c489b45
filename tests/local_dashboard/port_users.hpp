#pragma once
// For a test that must use a fixed port of the machine (the managed dashboard's own 8080, which
// the console's redirect names): who else listens there. Such a test looks first and, when
// another account listens, fails naming it, instead of with a bare refusal that names nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "local_dashboard/peer_owner.hpp"

namespace halvenor::test {

// "127.0.0.1:8080" or "[::1]:8080".
inline std::string endpoint_text(const local_dashboard::Endpoint& end) {
  char text[INET6_ADDRSTRLEN] = {};
  if (local_dashboard::is_ipv4(end)) {
    (void)::inet_ntop(AF_INET, end.address.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(end.port);
  }
  (void)::inet_ntop(AF_INET6, end.address.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(end.port);
}

inline std::string account_name(uid_t uid) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(4096);
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

// Empty when nobody but this account and the system (root) listens on `port`; else one sentence
// that names each other account's listener and what `port` is to the test.
inline std::string other_accounts_on(std::uint16_t port, const std::string& what) {
  local_dashboard::PeerOwners owners;
  const auto listed = owners.listeners_on(port);
  if (!listed) return "the listeners on port " + std::to_string(port) + " could not be listed: " + listed.error();
  std::string found;
  for (const auto& socket : *listed) {
    if (socket.owner == ::geteuid() || socket.owner == 0) continue;
    found += (found.empty() ? "" : "; ") + account_name(socket.owner) + " listens on " + endpoint_text(socket.local);
  }
  if (found.empty()) return found;
  return "another account on this machine uses port " + std::to_string(port) + ", " + what +
         ", which this test must use: " + found +
         ". Stop that listener, or run the tests in a network namespace of their own (unshare -n).";
}

}  // namespace halvenor::test
