#pragma once
// The page-started check or install: the update check run inside the window process under
// "updater.lock" as a cancellable task, the swap then handed to the update service.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/installation.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/manual_update/manual_update.hpp"
#include "platform/update_download/check.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view pending_first_message =
    "Reopen Halvenor to finish the pending update before checking again.";
inline constexpr std::string_view reopen_installed_message = "Reopen the installed AppImage before checking for updates.";

struct ManualOptions {
  std::function<util::Result<Path>()> directory = [] { return storage::directory(); };
  nlohmann::json build = current_build();
  CheckOptions check = {};
  installation::System system = {};
};

// A check (no version) or an install of exactly `version`, registered in `registry` while it
// runs. Answers the public update status, or the sentence of a step before the check.
util::Result<nlohmann::json> manual_run(manual_update::ManualUpdate& registry, std::optional<std::string> version,
                                        const ManualOptions& options = {});

}  // namespace halvenor::platform::updater::native
