#pragma once
// The sensor bridge: one request of the console carried to a fresh child of the sensor
// program ("desktop-bridge") and one answer brought back, within the time and size limits
// of the request's action.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/child_output.hpp"
#include "sensor/enrollment_previews.hpp"
#include "sensor/sensor_lock.hpp"
#include "util/result.hpp"

namespace halvenor::sensor {

// Time and size limits of one request.
struct BridgeLimits {
  std::chrono::nanoseconds time;
  std::size_t size;
};

// The shipped limits of an action (names compared byte for byte).
BridgeLimits action_limits(std::string_view action);
// The limits of a request: those of its "action" string, or the defaults (60 s, 1 MiB) when
// the request is not an object or has no string action.
BridgeLimits request_limits(const nlohmann::json& request);

struct BridgeOptions {
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(20);
  // Chooses the limits of a request; tests shrink them.
  std::function<BridgeLimits(const nlohmann::json& request)> limits = request_limits;
};

// The outcome of a bridge child's output: its "data" (null when absent) when the child
// succeeded and the reply is {"ok": true, ...}; otherwise the reply's "error" text when it has
// one that is not blank, or one sentence. Pure.
util::Result<nlohmann::json> bridge_reply(std::string_view output, bool succeeded);

// Runs the sensor at `program` with "desktop-bridge", sends `request` as one compact line
// with sorted keys, and gives back the reply's "data" (null when absent), or one sentence.
// Blocks until the child has ended or has been killed.
util::Result<nlohmann::json> bridge_pending(const std::string& program, nlohmann::json request,
                                            PreviewWatch watch = {},
                                            const BridgeOptions& options = {});

}  // namespace halvenor::sensor
