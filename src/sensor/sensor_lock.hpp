#pragma once
// The sensor request lock: one process-wide mutex without data that serialises the page's
// sensor requests, the usage helper, the dashboard sign-in and the updater's setup worker.
// Always taken before the desktop operation lock.
#include "sensor/enrollment_previews.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace halvenor::sensor {

using SensorLock = util::PoisonableMutex;
using SensorLockGuard = util::PoisonableMutex::Guard;

// Waits for the lock as long as it takes; refuses a poisoned lock ("Sensor request lock
// unavailable.") and a preview cancelled meanwhile. The lock is released on refusal.
util::Result<SensorLockGuard> lock_sensor(SensorLock& lock, PreviewWatch watch = {});

}  // namespace halvenor::sensor
