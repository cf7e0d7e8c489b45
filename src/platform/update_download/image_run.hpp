#pragma once
// Running a verified AppImage once: its build check after a download, and the steps that the
// new image performs for the update run.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/linux/storage/storage.hpp"
#include "platform/signed_release/signed_release.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view build_info_flag = "--update-build-info";
inline constexpr std::string_view extract_and_run_variable = "APPIMAGE_EXTRACT_AND_RUN=1";
inline constexpr std::string_view cannot_start_image_message = "Cannot start the verified AppImage.";
inline constexpr std::string_view image_failed_message = "The verified AppImage did not complete its update operation.";
inline constexpr std::string_view invalid_build_metadata_message = "The AppImage returned invalid build metadata.";
inline constexpr std::string_view image_differs_message = "The AppImage differs from its signed publication.";
inline constexpr std::size_t image_output_limit = 65'536;
inline constexpr std::chrono::seconds build_check_time_limit{60};

// The candidate image of a release in the update data directory:
// "candidate-" + its source commit + ".AppImage".
storage::Path candidate_path(const storage::Path& directory, const release::Release& release);

// Runs `image` with the single argument `flag` and extraction instead of mounting; its
// standard output within the time limit and 64 KiB, or one sentence.
util::Result<std::string> run_image(const storage::Path& image, std::string_view flag,
                                    std::chrono::nanoseconds time_limit);

// Requires the build identity in an image's "--update-build-info" output to equal the signed
// one, member order aside and JSON types included.
util::Status check_build_info(std::string_view output, const nlohmann::json& signed_build);

// The same check on what `image` prints.
util::Status verify_runtime(const storage::Path& image, const release::Release& release,
                            std::chrono::nanoseconds time_limit = build_check_time_limit);

}  // namespace halvenor::platform::updater::native
