#pragma once
// The first-run setup of a window process started from a downloaded AppImage: on a thread of its
// own, the managed copy installed unless it is current, then started as the window, and this
// downloaded copy ended once that worked. A failure stays in the setup status for the page.
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/linux/updater/self_install.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native::installation {

inline constexpr std::string_view setup_start_message = "Cannot start app setup.";
inline constexpr std::string_view setup_retry_suffix = " Check updates to try setup again.";

// `start_setup` with what the setup reaches outside the process given: the update directory,
// the running build and its key, the release server, the session's programs and environment.
util::Result<nlohmann::json> start_setup_with(const shell::App& app, const InstallOptions& options);

}  // namespace halvenor::platform::updater::native::installation
