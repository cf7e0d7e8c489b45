// halvenor (development stand-in): answers the console's sub-commands the way the sensor
// program does, from a simulated device, unless a test scenario says otherwise.
//
//   halvenor build-info      prints the build identity (the console's own) as JSON
//   halvenor version         prints "halvenor <version>"
//   halvenor desktop-bridge  one request line in, one JSON reply out
//   halvenor desktop-usage   request lines in, reply lines out, until end of input
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device.hpp"
#include "halvenor/build_identity.hpp"
#include "scenario.hpp"

namespace {

using nlohmann::json;
using standin::Scenario;

constexpr int kUsageError = 64;
constexpr int kScenarioError = 70;

std::string dump_line(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string read_all_input() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// One request: its action (empty when there is none) and the device's answer, computed
// only when the scenario leaves the answer to the device.
struct Request {
  json value;
  std::string action;
  bool parsed = false;
};

Request parse_request(std::string_view line) {
  Request r;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  r.value = json::parse(line, nullptr, false);
  r.parsed = !r.value.is_discarded();
  if (r.parsed && r.value.is_object()) {
    auto it = r.value.find("action");
    if (it != r.value.end() && it->is_string()) r.action = it->get<std::string>();
  }
  return r;
}

json device_reply(const Request& r, const Scenario& scenario) {
  if (!r.parsed) return {{"ok", false}, {"error", "The request is not valid JSON."}};
  return standin::handle_request(r.value, scenario.device_seed());
}

// Whether a behaviour gives the answer itself rather than leaving it to the device.
bool names_content(const json& behaviour) {
  if (!behaviour.is_object()) return false;
  for (const char* key : {"raw", "reply", "size", "data", "error", "probe", "silent"}) {
    if (behaviour.contains(key)) return true;
  }
  return false;
}

bool replied_ok(const json& reply) {
  return reply.is_object() && reply.contains("ok") && reply["ok"] == true;
}

int identity_command(const Scenario& scenario, std::string_view name, const std::string& text) {
  json behaviour = scenario.command(name);
  if (behaviour.is_null()) return standin::write_out(text) ? 0 : 1;
  json fallback = name == "build-info" ? json::parse(text) : json(text);
  if (!names_content(behaviour)) behaviour["raw"] = text;
  standin::Outcome out = standin::perform(behaviour, fallback, false);
  return out.exit ? out.status : 0;
}

int bridge(const Scenario& scenario) {
  if (json early = scenario.without_reading(); !early.is_null()) {
    json refusal = {{"ok", false}, {"error", "The stand-in answered without reading the request."}};
    standin::Outcome out = standin::perform(early, refusal, false);
    return out.exit ? out.status : 0;
  }
  const std::string input = read_all_input();
  scenario.record(input);
  Request request = parse_request(input);
  json behaviour = scenario.next_for_action(request.action);
  const bool from_device = !names_content(behaviour);
  json reply = from_device ? device_reply(request, scenario) : json(nullptr);
  standin::Outcome out = standin::perform(behaviour, reply, false);
  if (out.exit) return out.status;
  if (!from_device) return 0;
  if (!request.parsed) return 2;
  return replied_ok(reply) ? 0 : 1;
}

int usage(const Scenario& scenario) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const bool complete = !std::cin.eof();
    scenario.record(complete ? line + "\n" : line);
    Request request = parse_request(line);
    json behaviour = scenario.next_for_action(request.action);
    const bool from_device = !names_content(behaviour);
    json reply = from_device ? device_reply(request, scenario) : json(nullptr);
    standin::Outcome out = standin::perform(behaviour, reply, true);
    if (out.exit) return out.status;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: halvenor build-info|version|desktop-bridge|desktop-usage\n");
    return kUsageError;
  }
  std::string error;
  std::optional<Scenario> scenario = Scenario::from_environment(error);
  if (!scenario) {
    standin::write_out(dump_line({{"ok", false}, {"error", error}}));
    return kScenarioError;
  }
  const std::string_view command = argv[1];
  if (command == "build-info") {
    return identity_command(*scenario, command, std::string(halvenor::build::identity_json) + "\n");
  }
  if (command == "version") {
    return identity_command(*scenario, command, "halvenor " + std::string(halvenor::build::version) + "\n");
  }
  if (command == "desktop-bridge") return bridge(*scenario);
  if (command == "desktop-usage") return usage(*scenario);
  std::fprintf(stderr, "halvenor: unknown command %s\n", argv[1]);
  return kUsageError;
}
