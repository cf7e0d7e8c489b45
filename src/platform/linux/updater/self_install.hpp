#pragma once
// Installing a downloaded, signed AppImage as the managed copy: the running image checked
// against its signed publication, copied or swapped in, its sensor handed over, the user
// units registered and the installed release recorded.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_installation/installation.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/linux/updater/image_swap.hpp"
#include "platform/release_client/release_client.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native::installation {

inline constexpr std::string_view open_appimage_message = "Open the signed AppImage to install it.";
inline constexpr std::string_view no_download_folder_message = "Cannot locate the AppImage download.";
inline constexpr std::string_view identity_missing_message = "The AppImage build identity is missing.";
inline constexpr std::string_view identity_invalid_message = "The AppImage build identity is invalid.";
inline constexpr std::string_view unsafe_verification_message = "Cannot read the AppImage verification files safely.";
inline constexpr std::string_view invalid_metadata_signature_message = "Invalid metadata signature.";
inline constexpr std::string_view invalid_metadata_message = "Invalid AppImage metadata.";
inline constexpr std::string_view invalid_image_signature_message = "Invalid AppImage signature.";
inline constexpr std::string_view download_differs_message = "The download differs from the running AppImage.";
inline constexpr std::string_view cannot_enable_message = "Cannot enable automatic updates.";
inline constexpr std::string_view finish_pending_message =
    "Finish the pending AppImage update before installing a different release.";
inline constexpr std::string_view unrecognized_image_message =
    "An unrecognized AppImage already occupies the installation path.";
inline constexpr std::string_view different_bytes_message =
    "This release identity is already installed with different signed bytes.";
inline constexpr std::string_view newer_installed_message =
    "A newer AppImage is already installed. Its installation was kept.";
inline constexpr std::string_view installed_line = "Installed Halvenor {} with automatic updates at {}";
inline constexpr std::string_view metadata_name = "appimage.json";
inline constexpr std::string_view metadata_signature_name = "appimage.json.sig";

struct InstallOptions {
  std::function<util::Result<Path>()> directory = [] { return storage::directory(); };
  nlohmann::json build = current_build();
  std::string key = shipped_key();
  std::string base_url = std::string(release::default_base_url());
  ClientOptions client = {};
  System system = {};  // its environment gives APPIMAGE and the session
  std::chrono::nanoseconds sensor_time_limit = std::chrono::seconds(300);
};

// The whole installation of the running AppImage; prints the installed line on success.
util::Status bootstrap(std::ostream& out, const InstallOptions& options = {});

// The file beside the AppImage, or else the same file fetched from the release directory.
util::Result<std::string> verified_download(const std::string& release_directory, const Path& beside,
                                            std::string_view name, const InstallOptions& options = {});

// Puts the verified open file `image` of `release` in place; the state afterwards.
util::Result<State> install_image(const Path& directory, const release::Release& release, const storage::File& image,
                                  std::string_view key, std::string_view base_url = release::default_base_url());

// Whether the managed installation already is this build or a later one.
util::Result<bool> installed_is_current(const Path& directory, const nlohmann::json& build, std::string_view key,
                                        std::string_view base_url = release::default_base_url());

}  // namespace halvenor::platform::updater::native::installation
