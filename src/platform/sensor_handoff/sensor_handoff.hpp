#pragma once
// Bringing the sensor over to a freshly installed console: an enrolled background sensor is
// asked to set itself up again and watched until its service runs the new version; a sensor
// started by hand must already be that version.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace halvenor::platform::updater::sensor_handoff {

inline constexpr std::string_view status_unreadable_message =
    "The app was updated, but sensor status could not be read. Reopen Halvenor to retry.";
inline constexpr std::string_view invalid_status_message = "The updated sensor returned an invalid status.";
inline constexpr std::string_view setup_retry_message =
    "The app was updated, but sensor setup needs a retry. Reopen Halvenor to retry.";
inline constexpr std::string_view not_healthy_message =
    "The app was updated, but its background sensor did not become healthy. Reopen Halvenor to retry.";
inline constexpr std::string_view mismatch_message_format =
    "The running sensor does not match Halvenor {}. Stop the manually started sensor or enable managed setup, then "
    "retry.";

inline constexpr std::chrono::seconds handoff_time_limit{120};
inline constexpr std::chrono::seconds status_poll_interval{2};
inline constexpr std::chrono::seconds request_time_limit{60};

// Sends one request to the sensor; its answer's data, or one sentence.
using SensorRequest = std::function<util::Result<nlohmann::json>(const nlohmann::json& request)>;

util::Status finish(std::string_view version, std::chrono::nanoseconds limit, const SensorRequest& ask,
                    std::chrono::nanoseconds poll = status_poll_interval);
// The same, asking the sensor program at `program` one bridge request at a time.
util::Status finish(std::string_view version, std::chrono::nanoseconds limit, const std::string& program);

}  // namespace halvenor::platform::updater::sensor_handoff
