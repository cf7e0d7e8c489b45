#pragma once
// Constants the seed writer and the targets agree on.
#include <string_view>

namespace halvenor::fuzz {

// The message every seed signature signs.
inline constexpr std::string_view signed_message = "Halvenor fuzz message\n";
// The nonce and host the sign-in target expects in the request head.
inline constexpr std::string_view sign_in_nonce = "n0nceN0nceN0nceN0nceN0nceN0nceN0";
inline constexpr std::string_view sign_in_host = "127.0.0.1:41234";

}  // namespace halvenor::fuzz
