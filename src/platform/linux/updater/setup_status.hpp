#pragma once
// The first-run setup's status as the page sees it while the console installs itself.
#include <optional>

#include <nlohmann/json.hpp>

#include "util/poisonable_mutex.hpp"

namespace halvenor::platform::updater::native::installation {

struct SetupStatus {
  util::PoisonableMutex mutex;  // guards `value`
  std::optional<nlohmann::json> value;
};

}  // namespace halvenor::platform::updater::native::installation
