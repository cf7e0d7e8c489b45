/*
 * Finishes an update from inside the new image by proving that this process, the installed record
 * and the bundled sensor belong to one build. finish_sensor does this while it holds the operation
 * lock, then passes the sensor's path to stage_and_finish_sensor for copying and handover. Each
 * failure returns at once, so nothing is staged until the build checks have passed.
 */
#include "platform/linux/updater/sensor_finish.hpp"

#include <filesystem>
#include <system_error>

#include "sensor/executable.hpp"

namespace halvenor::platform::updater::native {

util::Status finish_sensor(const SensorFinishOptions& options) {
  auto directory = options.directory();
  if (!directory) return directory.failure();
  // Stays in scope until the function returns, so the lock also covers the handover.
  auto operation = wait_lock(*directory, storage::operation_lock_file, options.operation_wait);
  if (!operation) return operation.failure();
  auto installed = record_with_key(*directory, options.key, options.base_url);
  if (!installed) return installed.failure();
  if (auto image = verified_image(*directory / managed_image_name, *installed, options.key); !image) {
    return image.failure();
  }
  if (options.build != installed->build) return util::fail(std::string(open_installed_message));

  std::error_code ec;
  // The sensor is sought beside the running executable: a link to /mnt/bin/app leads to
  // /mnt/bin/halvenor.
  const Path executable = std::filesystem::read_symlink(options.executable_link, ec);
  if (ec || !executable.has_parent_path()) return util::fail(std::string(no_bundled_sensor_message));
  const Path image_sensor = executable.parent_path() / image_sensor_name;
  // A sensor that cannot report gives null, which never equals a build identity.
  if (sensor::sensor_build(image_sensor) != options.build) return util::fail(std::string(sensor_differs_message));

  auto home = options.data_home();
  if (!home) return home.failure();
  const Path folder = *home / sensor_folder;
  if (auto safe = storage::reject_links(folder); !safe) return safe.failure();
  std::filesystem::create_directories(folder, ec);
  if (ec) return util::fail(std::string(cannot_stage_sensor_message));
  return stage_and_finish_sensor(image_sensor, folder, options.handoff_limit);
}

util::Status stage_and_finish_sensor(const Path& image_sensor, const Path& folder, std::chrono::nanoseconds limit) {
  auto staged = sensor::stage_binary(image_sensor, folder);
  if (!staged) return staged.failure();
  auto version = sensor::sensor_version(image_sensor);
  if (!version) return util::fail(std::string(no_sensor_version_message));
  // The staged copy must report the version its source gave before anything is handed over to it.
  if (auto same = sensor::require_sensor_version(*staged, *version); !same) return same;
  return sensor_handoff::finish(*version, limit, *staged);
}

}  // namespace halvenor::platform::updater::native
