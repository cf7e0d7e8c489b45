#include "platform/sensor_handoff/sensor_handoff.hpp"

#include <thread>

#include "sensor/bridge.hpp"

namespace halvenor::platform::updater::sensor_handoff {

namespace {

bool is_true(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool runs_version(const nlohmann::json& status, std::string_view version) {
  auto it = status.find("service_version");
  return it != status.end() && it->is_string() && it->get_ref<const std::string&>() == version;
}

// Only a failed request ends the hand-off here; the caller judges what the answer says.
util::Result<nlohmann::json> read_status(const SensorRequest& ask) {
  auto status = ask(nlohmann::json{{"action", "status"}});
  if (!status) return util::fail(std::string(status_unreadable_message));
  return status;
}

bool setup_passed(const util::Result<nlohmann::json>& answer) {
  if (!answer || !answer->is_object()) return false;
  auto steps = answer->find("steps");
  if (steps == answer->end() || !steps->is_array()) return false;
  for (const auto& step : *steps) {
    if (!step.is_object() || !is_true(step, "ok")) return false;
  }
  return true;
}

}  // namespace

util::Status finish(std::string_view version, std::chrono::nanoseconds limit, const SensorRequest& ask,
                    std::chrono::nanoseconds poll) {
  auto status = read_status(ask);
  if (!status) return status.failure();
  // The first answer must say at least whether the sensor is enrolled: a sensor that cannot is
  // not one the new version can be handed to.
  auto enrolled = status->find("enrolled");  // end() for an answer that is not an object
  if (enrolled == status->end() || !enrolled->is_boolean()) return util::fail(std::string(invalid_status_message));

  if (enrolled->get<bool>() && !is_true(*status, "foreground")) {
    if (!setup_passed(ask(nlohmann::json{{"action", "desktop.update.setup"}}))) {
      return util::fail(std::string(setup_retry_message));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto polled = read_status(ask);
      if (!polled) return polled.failure();
      // A service restarting for the new version may answer oddly for a moment (any answer
      // that is not an object reads as not running): only the time limit ends the wait.
      if (is_true(*polled, "running") && runs_version(*polled, version)) return {};
      if (std::chrono::steady_clock::now() >= deadline) return util::fail(std::string(not_healthy_message));
      std::this_thread::sleep_for(poll);
    }
  }
  if (is_true(*status, "running") && !runs_version(*status, version)) {
    const std::string_view format = mismatch_message_format;
    const auto slot = format.find("{}");
    std::string message(format.substr(0, slot));
    message.append(version).append(format.substr(slot + 2));
    return util::fail(std::move(message));
  }
  return {};
}

util::Status finish(std::string_view version, std::chrono::nanoseconds limit, const std::string& program) {
  sensor::BridgeOptions options;
  // Each hand-off request gets the same bound, whatever its action's usual limit.
  options.limits = [](const nlohmann::json& request) {
    return sensor::BridgeLimits{request_time_limit, sensor::request_limits(request).size};
  };
  const SensorRequest ask = [&program, &options](const nlohmann::json& request) {
    return sensor::bridge_pending(program, request, {}, options);
  };
  return finish(version, limit, ask);
}

}  // namespace halvenor::platform::updater::sensor_handoff
