#pragma once
// One command call from the page, after the shell let it through its allow-list.
#include <string>

#include <nlohmann/json.hpp>

#include "shell/responder.hpp"

namespace halvenor::shell {

struct Invoke {
  std::string command;       // e.g. "sensor_request", "plugin:notification|notify"
  nlohmann::json args;       // the call's arguments (an object, unless the page sent otherwise)
  std::string window_label;  // the calling window
  Responder responder;       // answer once, from any thread
};

}  // namespace halvenor::shell
