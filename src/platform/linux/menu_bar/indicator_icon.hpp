#pragma once
// The status icon through the desktop's status-icon library, loaded at run time, with a
// plain GTK menu that the library publishes to the desktop. An icon switched off stays on
// the bus as a hidden item (Passive, a blank picture, no menu entries) until the next icon
// of its id takes it over. Main thread only.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/menu_bar/status_icon.hpp"

namespace halvenor::platform::menu_bar {

inline constexpr const char* kNoIconLibrary = "The status icon library is not available.";
inline constexpr const char* kCannotStoreIconImage = "The status icon image cannot be stored.";
inline constexpr const char* kCannotCreateIcon = "The status icon cannot be created.";
inline constexpr const char* kIconImageFile = "halvenor-menu-bar.png";
inline constexpr const char* kHiddenImageFile = "halvenor-menu-bar-hidden.png";

struct IndicatorOptions {
  // Tried in this order; the first that loads with every needed symbol is used.
  std::vector<std::string> libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                        "libayatana-appindicator3.so", "libappindicator3.so"};
  // A private directory for the icon image (the library takes the image as a file).
  // Empty: "halvenor-desktop" in the user's runtime directory.
  std::filesystem::path image_dir;
};

util::Result<std::unique_ptr<StatusIcon>> make_indicator_icon(const IconSpec& wanted, MenuActivated on_activate);
util::Result<std::unique_ptr<StatusIcon>> make_indicator_icon(const IconSpec& wanted, MenuActivated on_activate,
                                                              const IndicatorOptions& options);

// Writes the compiled-in mark as a PNG into `dir` (made private when missing) and gives
// the file's path.
util::Result<std::filesystem::path> write_icon_image(const std::filesystem::path& dir);

}  // namespace halvenor::platform::menu_bar
