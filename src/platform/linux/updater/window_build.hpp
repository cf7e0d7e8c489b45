#pragma once
// A window runs only as the installed build. A console whose AppImage runtime opened the managed
// image just before an update renamed the new one over it runs the old bytes to the end, and its
// wait for "window.lock" can end once the update has let the lock go. Such a window would show
// the old console after a reported update and stage its old sensor over the new copies.
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/installation.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

// Whether a window of `build` that holds "window.lock" must give way to the managed copy: the
// installed record names another build, and the managed AppImage verifies as that build. The
// copy started in its place therefore is the recorded build and never gives way in turn. An
// unreadable record, or a managed image that is not the recorded build (an update halfway, a
// copy changed by hand), leaves the window to run as before.
bool superseded(const storage::Path& directory, const nlohmann::json& build, std::string_view key,
                std::string_view base_url = release::default_base_url());

// Starts the managed copy as the window of this display session, the way the first-run setup
// does, once this process has let "window.lock" go; succeeds when the new window holds it.
util::Status start_installed_copy(const storage::Path& directory, const installation::System& system = {});

}  // namespace halvenor::platform::updater::native
