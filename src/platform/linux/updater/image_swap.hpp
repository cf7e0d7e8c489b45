#pragma once
// The installed release record and the image operations every update run shares: reading and
// saving the record, opening an AppImage only once it verified, and swapping a verified
// candidate in for the managed AppImage.
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/update_state/update_state.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view installation_record_file = "installation.json";
inline constexpr std::string_view previous_image_name = "previous.AppImage";

inline constexpr std::string_view install_first_message = "Install this AppImage for automatic updates first.";
inline constexpr std::string_view invalid_record_message = "The AppImage installation record is invalid.";
inline constexpr std::string_view retain_release_message = "Cannot retain the signed release.";
inline constexpr std::string_view unreadable_image_message =
    "Cannot read the signed AppImage. The current app was kept.";
inline constexpr std::string_view no_later_order_message =
    "The pending AppImage has no later signed publication order.";
inline constexpr std::string_view replace_failed_message = "Cannot replace the AppImage. The current app was kept.";

// The standard Base64 of the compiled-in release-signing key text.
std::string shipped_key();

// The installed release from "installation.json", rebuilt and checked again.
util::Result<release::Release> record_with_key(const Path& directory, std::string_view key,
                                               std::string_view base_url = release::default_base_url());
util::Result<release::Release> record(const Path& directory);
util::Status save_record(const Path& directory, const release::Release& installed);

// `path` opened read-only after it verified against `release`, back at its first byte.
util::Result<storage::File> verified_image(const Path& path, const release::Release& release, std::string_view key);
// `path` opened read-only (no link, within 1 GiB), to be judged against releases one after the
// other: an update's rename between two opens by path would give each look another file.
util::Result<storage::File> open_image(const Path& path);
// Whether the open image is `release`; it is read from its first byte each time.
util::Status image_is(const storage::File& image, const release::Release& release, std::string_view key);
// The image as the file system knows it: which file it is, and when its content or its status
// (mode, attributes, links) last changed. Empty when it cannot be looked at.
std::string image_identity(const storage::File& image);
std::string image_identity(const Path& path);

// The pending release checked again, with the managed AppImage still open when it is the
// previous release; no file when an earlier run already swapped it in.
struct Replacement {
  release::Release release;
  std::optional<storage::File> managed;
};
util::Result<Replacement> verify_replacement(const Path& directory, const Pending& pending, std::string_view key,
                                             std::string_view base_url = release::default_base_url());
util::Status retain_previous(const Path& directory, const storage::File& managed);
// Renames the verified candidate over the managed AppImage and records the release.
util::Status replace_image(const Path& directory, const Pending& pending, std::string_view key,
                           std::string_view base_url = release::default_base_url());
// Removes "previous.AppImage" and every candidate image; never fails.
void cleanup(const Path& directory);
// Removes the ".tmp" files a killed process left behind (downloads of up to 1 GiB among them).
// Only a run holding "updater.lock" may call it: every download happens under that lock. While
// "window.lock" is held, files modified within `fresh` are left alone.
void remove_temporaries(const Path& directory, std::chrono::seconds fresh = std::chrono::minutes(10));

}  // namespace halvenor::platform::updater::native
