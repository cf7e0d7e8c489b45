#pragma once
// Constants the seed writer and the targets agree on.
#include <string>
#include <string_view>

#include "local_dashboard/handoff.hpp"

namespace halvenor::fuzz {

// The message every seed signature signs.
inline constexpr std::string_view signed_message = "Halvenor fuzz message\n";
// The nonce and host the sign-in target expects in the request head: the listener names
// itself by the loopback host name and its port.
inline constexpr std::string_view sign_in_nonce = "n0nceN0nceN0nceN0nceN0nceN0nceN0nceN0nce-_x";
inline std::string sign_in_host() { return std::string(local_dashboard::kLoopbackHost) + ":41234"; }

}  // namespace halvenor::fuzz
