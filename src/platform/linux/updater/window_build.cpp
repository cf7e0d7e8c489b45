/*
 * Compares a window's build with the installed record and, when they differ, checks the managed
 * image before saying that the window must give way; a second call then saves the display session
 * and reopens the installed copy.
 */
#include "platform/linux/updater/window_build.hpp"

#include "platform/linux/update_installation/window_session.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/updater/image_swap.hpp"

namespace halvenor::platform::updater::native {

bool superseded(const storage::Path& directory, const nlohmann::json& build, std::string_view key,
                std::string_view base_url) {
  auto installed = record_with_key(directory, key, base_url);
  // The comparison comes first, so an image is verified only when the builds differ.
  if (!installed || installed->build == build) return false;
  return verified_image(directory / managed_image_name, *installed, key).ok();
}

util::Status start_installed_copy(const storage::Path& directory, const installation::System& system) {
  if (auto saved = installation::remember_session(directory, system.environment); !saved) return saved;
  return installation::reopen(directory, system);
}

}  // namespace halvenor::platform::updater::native
