#pragma once
// The user's only stored setting: whether the status icon is shown, kept as
// {"show_in_menu_bar":true|false} in "desktop-preferences.json".
#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace halvenor::platform::menu_bar {

inline constexpr const char* kPreferencesFile = "desktop-preferences.json";
inline constexpr const char* kShowKey = "show_in_menu_bar";
// The record is a few bytes. A file larger than this is not one this console wrote, and reads
// as false without being read, like any other file that is not a record.
inline constexpr std::size_t kPreferencesReadLimit = 64 * 1024;

// The stored choice from the file's text: an object whose "show_in_menu_bar" occurs once
// as a boolean (other members ignored), or an array holding exactly one boolean. Anything
// else, trailing text included (a raw NUL too) and a leading byte order mark, gives false.
bool parse_show_preference(const std::string& text);

// The stored choice, false when the file is missing, unreadable, not a regular file (a link
// included), larger than kPreferencesReadLimit or not valid. Never waits for a writer.
bool read_show_preference(const std::filesystem::path& path);

// The file's text for a choice: {"show_in_menu_bar":<show>}.
std::string show_preference_text(bool show);

// Writes {"show_in_menu_bar":<show>} through a private temporary file in the same
// directory (created with its parents when missing) renamed over the path. A failure
// leaves no temporary file behind and gives the system's reason.
util::Status write_show_preference(const std::filesystem::path& path, bool show);

}  // namespace halvenor::platform::menu_bar
