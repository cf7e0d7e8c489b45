#pragma once
// The one release an update check acts on. Automatic checks obey the rollout; checks started
// from the page see any newer release, but a broken policy stops them too. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/signed_release/signed_release.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view release_changed_message =
    "The available release changed. Check for updates again before installing.";

// What a check is for.
struct CheckTarget {
  // The background update run: the rollout applies. With `beyond_pending`, an update already
  // staged stays as it is unless the release found is newer than it.
  struct Automatic {
    bool beyond_pending = false;
  };
  // A check started from the page: the rollout does not apply.
  struct CheckOnly {};
  // An installation started from the page for the version it showed: the rollout does not
  // apply, and the release must carry exactly that version.
  struct Install {
    std::string version;
  };
  std::variant<Automatic, CheckOnly, Install> kind;
};

// The newer release this check acts on, no release, or a message. The installation id counts
// only for automatic checks; `now` is Unix seconds.
util::Result<std::optional<release::Release>> selected_release(const nlohmann::json& manifest,
                                                                const release::Release& installed,
                                                                std::string_view installation_id, std::int64_t now,
                                                                std::string_view key, const CheckTarget& target,
                                                                std::string_view base_url = release::default_base_url());

}  // namespace halvenor::platform::updater::native
