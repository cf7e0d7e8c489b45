#pragma once
// Links opened in the user's desktop through its opener program. Each opener accepts only the
// exact form of target that its caller is meant to produce; every operation blocks until the
// opener has ended or its wait is over, so callers run them on the pool for blocking work.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace halvenor::links {

inline constexpr std::string_view kOpener = "xdg-open";

// How long a link waits for the opener. On a desktop it does not recognise, or when it starts
// the browser's first window, the opener runs the browser in the foreground and returns only
// when the browser is closed; an opener still running after this long has opened the target.
inline constexpr std::chrono::milliseconds kOpenerWait{3000};

// Runs the opener with `target` as its single argument and waits for it, `wait` at most.
// A spawn failure, or an end within the wait other than a normal exit with status 0, gives
// `failure` (the system's error is never shown). An opener still running at the end of the
// wait counts as success and is reaped whenever it ends.
util::Status open_external(const std::string& target, const std::string& failure,
                           std::chrono::milliseconds wait = kOpenerWait);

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
