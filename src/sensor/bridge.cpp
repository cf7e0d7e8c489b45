/*
 * Carries one request to a newly started sensor process and turns what it prints into a result.
 * bridge_pending picks the limits, writes the request out as a line, starts the child, leaves the
 * waiting to child_output_progress and hands the collected bytes to bridge_reply. The watch is
 * checked between these steps, so a cancelled preview ends early or has its reply dropped. No
 * state is kept between calls.
 */
#include "sensor/bridge.hpp"

#include <array>
#include <utility>

#include "util/child_process.hpp"
#include "util/json_text.hpp"
#include "util/unicode_whitespace.hpp"

namespace halvenor::sensor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr BridgeLimits kDefaultLimits{60s, kMiB};

struct TimeRow {
  std::string_view action;
  std::chrono::seconds limit;
};
constexpr std::array<TimeRow, 11> kTimeLimits = {{
    {"local-runtime.prepare", 1860s}, {"local-runtime.docker-setup", 1860s},
    {"desktop.resume", 300s}, {"local-runtime.start", 300s},
    {"proxy.save", 180s}, {"free.connect", 180s}, {"desktop.purge", 180s},
    {"desktop.remove", 180s}, {"api-key.connect", 180s}, {"enrollment.connect", 180s},
    {"local-runtime.connect", 180s},
}};

struct SizeRow {
  std::string_view action;
  std::size_t limit;
};
constexpr std::array<SizeRow, 2> kSizeLimits = {{
    {"usage.summary", 8 * kMiB}, {"alerts.list", 8 * kMiB},
}};

constexpr std::string_view kSubcommand = "desktop-bridge";

struct Messages {
  static constexpr const char* cannot_start = "Cannot start the sensor: ";
  static constexpr const char* no_input = "Cannot open sensor input.";
  static constexpr const char* invalid = "Sensor returned an invalid response.";
  static constexpr const char* failed = "The sensor operation failed.";
};

util::Failure cancelled() { return util::fail(std::string(kPreviewCancelled)); }

}  // namespace

BridgeLimits action_limits(std::string_view action) {
  // Time and size are looked up separately, so an action may override just one: "usage.summary"
  // gets 60 s with 8 MiB, and "proxy.save" gets 180 s with 1 MiB.
  BridgeLimits limits = kDefaultLimits;
  for (const TimeRow& row : kTimeLimits) {
    if (row.action == action) limits.time = row.limit;
  }
  for (const SizeRow& row : kSizeLimits) {
    if (row.action == action) limits.size = row.limit;
  }
  return limits;
}

BridgeLimits request_limits(const json& request) {
  if (!request.is_object()) return kDefaultLimits;
  auto it = request.find("action");
  // get_ref throws when the type differs, so an action that is not a string has to be caught
  // first.
  if (it == request.end() || !it->is_string()) return kDefaultLimits;
  return action_limits(it->get_ref<const std::string&>());
}

util::Result<json> bridge_reply(std::string_view output, bool succeeded) {
  std::optional<json> reply = util::parse_json_text(output);
  if (!reply) return util::fail(Messages::invalid);
  // Both signs of success are needed: an `ok` of true from a child that failed falls through to
  // the error text below.
  if (succeeded && reply->is_object()) {
    auto ok = reply->find("ok");
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = reply->find("data");
      return data == reply->end() ? json(nullptr) : std::move(*data);
    }
  }
  if (reply->is_object()) {
    // An empty or blank "error" is no sentence to show the user.
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string() &&
        !util::trim_unicode_whitespace(error->get_ref<const std::string&>()).empty()) {
      return util::fail(error->get_ref<const std::string&>());
    }
  }
  return util::fail(Messages::failed);
}

util::Result<json> bridge_pending(const std::string& program, json request, PreviewWatch watch,
                                  const BridgeOptions& options) {
  if (watch.cancelled()) return cancelled();
  // Taken before `request` is cleared further down, since the limits depend on its action.
  const BridgeLimits limits = options.limits(request);

  // Compact, keys in byte order; text that is not UTF-8 is refused rather than altered.
  std::string line;
  try {
    line = request.dump();
  } catch (const json::exception&) {
    return util::fail(std::string(kSendFailed));
  }
  // dump escapes line breaks inside strings, so this is the only newline and it marks the end of
  // the request.
  line.push_back('\n');
  request = nullptr;

  util::ChildCommand command{program, {std::string(kSubcommand)}, util::ChildStream::pipe,
                             util::ChildStream::pipe, util::ChildStream::null};
  if (watch.cancelled()) return cancelled();
  auto child = util::spawn_child(command);
  if (!child) return util::fail(Messages::cannot_start + child.error());
  if (!child->input()) return util::fail(Messages::no_input);

  auto output = child_output_progress(*child, {limits.time, limits.size, options.poll_interval},
                                      watch, std::move(line));
  if (!output) return output.failure();
  // A cancellation can arrive after the wait loop's last look at the watch, and the finished reply
  // must then not be used.
  if (watch.cancelled()) return cancelled();

  return bridge_reply(output->bytes, output->succeeded());
}

}  // namespace halvenor::sensor
