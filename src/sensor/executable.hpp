#pragma once
// The sensor executable shipped beside the console: where it is, whether it is the very
// build the console shipped with, and the two stable copies that the console runs from the
// user's data directory.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/child_output.hpp"
#include "util/result.hpp"

namespace halvenor::sensor {

inline constexpr std::string_view kSymlinkRefused =
    "The sensor installation path must not be a symbolic link.";
inline constexpr std::string_view kDirectoryNotPrivate =
    "The sensor installation directory must not be writable by other users.";

// The shipped sensor in the console's own directory: "halvenor" when anything exists under
// that name, else "halvenor-sensor". Empty when the console's own path cannot be found
// (`find_bundled_binary` says why).
std::filesystem::path bundled_binary();

// The same with the reason of a failure. `executable_link` names the running executable
// (a link such as /proc/self/exe, or the executable itself).
util::Result<std::filesystem::path> find_bundled_binary(
    const std::filesystem::path& executable_link = "/proc/self/exe");

// Refuses a path that is a symbolic link; anything else, or nothing, passes.
util::Status reject_symlink(const std::filesystem::path& path);

// The data home (XDG_DATA_HOME when absolute, else the home directory's ".local/share"),
// and the sensor directory "halvenor" in it; "unknown path" when neither can be found.
util::Result<std::filesystem::path> data_directory();
util::Result<std::filesystem::path> sensor_directory();

// Limits of the sensor's "build-info" and "version" runs.
struct SensorCheckLimits {
  WaitLimits build_info{std::chrono::seconds(60), 16384};
  WaitLimits version{std::chrono::seconds(60), 4096};
};

// Locates, checks and stages the stable copies; gives the path of the first copy, ready to
// run, or one sentence. Blocks; keeps no state between calls.
util::Result<std::string> stable_binary();

// What `stable_binary` works from, named explicitly.
struct StablePlan {
  std::filesystem::path shipped;           // the shipped sensor
  std::filesystem::path sensor_directory;  // the copies go into its "bin"
  std::string version;                     // the console's own version
  SensorCheckLimits limits;
};
util::Result<std::string> stable_binary(const StablePlan& plan);

// Copies the shipped sensor to "halvenor" and "halvenor-sensor" in `stable_directory`
// (which must exist), each only when its content differs (or when another user could have
// changed it); gives the path of the first copy.
util::Result<std::string> stage_binary(const std::filesystem::path& shipped,
                                       const std::filesystem::path& stable_directory);

// The sensor's "build-info" as JSON (null on any failure).
nlohmann::json sensor_build(const std::filesystem::path& program);
nlohmann::json sensor_build(const std::filesystem::path& program, const WaitLimits& limits);
// The sensor's "version" (absent on any failure).
std::optional<std::string> sensor_version(const std::filesystem::path& program);
std::optional<std::string> sensor_version(const std::filesystem::path& program, const WaitLimits& limits);
// The version word of a "version" output: the last word of its first line, when it is a
// version; absent otherwise.
std::optional<std::string> version_from_output(std::string_view output);
// Nothing, or the mismatch sentence when the program is not the build of `version`.
util::Status require_sensor_version(const std::filesystem::path& program, const std::string& version);
util::Status require_sensor_version(const std::filesystem::path& program, const std::string& version,
                                    const WaitLimits& limits);

}  // namespace halvenor::sensor
