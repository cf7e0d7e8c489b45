/*
 * Turns waiting for the lock into a guard or a refusal.
 */
#include "sensor/sensor_lock.hpp"

#include <string>

namespace halvenor::sensor {

util::Result<SensorLockGuard> lock_sensor(SensorLock& lock, PreviewWatch watch) {
  SensorLockGuard guard = lock.lock();
  if (guard.poisoned()) return util::fail("Sensor request lock unavailable.");
  // Tested after the wait, because the generation may move while this caller is blocked.
  if (watch.cancelled()) return util::fail(std::string(kPreviewCancelled));
  return guard;
}

}  // namespace halvenor::sensor
