#pragma once
// Links opened in the user's desktop through its opener program. Each opener accepts only the
// exact form of target that its caller is meant to produce; every operation blocks until the
// opener has ended, so callers run them on the pool for blocking work.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace halvenor::links {

inline constexpr std::string_view kOpener = "xdg-open";

// Runs the opener with `target` as its single argument and waits for it. Any outcome but a
// normal exit with status 0 gives `failure` (the system's error is never shown).
util::Status open_external(const std::string& target, const std::string& failure);

// The web console's sign-in page: the connect prefix followed by a lower-case UUID.
util::Status open_google(std::string_view address);
bool is_google_sign_in_address(std::string_view address);

// Opens the folder holding an existing configuration file.
util::Status show_configuration(std::string_view path);

// A new mail to support.
util::Status contact_support();

// "https://" + web console host + "/connect/?request="
std::string connect_prefix();

}  // namespace halvenor::links
