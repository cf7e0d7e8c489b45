#pragma once
// The sensor executable shipped beside the console: where it is, whether it is the very
// build the console shipped with, and the two stable copies that the console runs from the
// user's data directory.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace halvenor::sensor {

// The shipped sensor in the console's own directory: "halvenor" when anything exists under
// that name, else "halvenor-sensor".
std::filesystem::path bundled_binary();

// Locates, checks and stages the stable copies; gives the path of the first copy, ready to
// run, or one sentence. Blocks; keeps no state between calls.
util::Result<std::string> stable_binary();

// The sensor's "build-info" as JSON (null on any failure).
nlohmann::json sensor_build(const std::filesystem::path& program);
// The sensor's "version" (absent on any failure).
std::optional<std::string> sensor_version(const std::filesystem::path& program);
// Nothing, or the mismatch sentence when the program is not the build of `version`.
util::Status require_sensor_version(const std::filesystem::path& program, const std::string& version);

}  // namespace halvenor::sensor
