#pragma once
// The last successful "status" answer of the sensor, served back while an update installs
// or restarts and the sensor cannot be asked.
#include <optional>

#include <nlohmann/json.hpp>

#include "util/poisonable_mutex.hpp"

namespace halvenor::relay {

struct SensorSnapshot {
  util::PoisonableMutex mutex;  // guards `value`
  std::optional<nlohmann::json> value;
};

}  // namespace halvenor::relay
