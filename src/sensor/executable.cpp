// Placeholder until the staging lands: runs the shipped sensor in place.
#include "sensor/executable.hpp"

#include <unistd.h>

namespace halvenor::sensor {

std::filesystem::path bundled_binary() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto dir = self.parent_path();
  if (std::filesystem::exists(std::filesystem::symlink_status(dir / "halvenor"))) return dir / "halvenor";
  return dir / "halvenor-sensor";
}

util::Result<std::string> stable_binary() { return bundled_binary().string(); }

nlohmann::json sensor_build(const std::filesystem::path&) { return nullptr; }
std::optional<std::string> sensor_version(const std::filesystem::path&) { return std::nullopt; }
util::Status require_sensor_version(const std::filesystem::path&, const std::string&) { return {}; }

}  // namespace halvenor::sensor
