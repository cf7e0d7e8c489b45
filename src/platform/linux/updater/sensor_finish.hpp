#pragma once
// The "--update-sensor" work inside a freshly installed image: the installed record must name
// this build, the image's own sensor must be the same build, and that sensor is staged in the
// data home and handed over to.
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/storage/storage.hpp"
#include "platform/linux/update_state/self_update.hpp"
#include "platform/linux/updater/image_swap.hpp"
#include "platform/sensor_handoff/sensor_handoff.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view open_installed_message = "Open the installed AppImage to finish its update.";
inline constexpr std::string_view no_bundled_sensor_message = "Cannot locate the bundled sensor.";
inline constexpr std::string_view sensor_differs_message = "The bundled sensor differs from this app.";
inline constexpr std::string_view cannot_stage_sensor_message = "Cannot stage the updated sensor.";
inline constexpr std::string_view no_sensor_version_message = "The bundled sensor cannot report its version.";
inline constexpr std::string_view sensor_folder = "halvenor/bin";
inline constexpr std::string_view image_sensor_name = "halvenor";

struct SensorFinishOptions {
  std::function<util::Result<Path>()> directory = [] { return storage::directory(); };
  std::function<util::Result<Path>()> data_home = [] { return storage::data_home(); };
  std::string key = shipped_key();
  std::string base_url = std::string(release::default_base_url());
  nlohmann::json build = current_build();
  Path executable_link = "/proc/self/exe";
  std::chrono::nanoseconds operation_wait = std::chrono::seconds(180);
  std::chrono::nanoseconds handoff_limit = sensor_handoff::handoff_time_limit;
};

util::Status finish_sensor(const SensorFinishOptions& options = {});

// Stages the image sensor into `folder`, checks the copy and hands the sensor over.
util::Status stage_and_finish_sensor(const Path& image_sensor, const Path& folder,
                                     std::chrono::nanoseconds limit = sensor_handoff::handoff_time_limit);

}  // namespace halvenor::platform::updater::native
