// A message from the page as the gate between the page and the console reads it, before the
// allow-list: {"cmd": <string>, "args": <any, default {}>}. An accepted message names its
// command and arguments; written back in that form it reads as the same call, and the same
// message always gives the same answer.
#include "fuzz_support.hpp"
#include "shell/dispatch.hpp"

namespace shell = halvenor::shell;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = halvenor::fuzz::text_of(data, size);
  const halvenor::util::Result<shell::PageCall> call = shell::parse_page_call(body);
  const halvenor::util::Result<shell::PageCall> twice = shell::parse_page_call(body);
  require(call.ok() == twice.ok());
  if (!call) {
    require(call.error() == twice.error());
    return 0;
  }
  require(call->command == twice->command && call->args == twice->args);
  const std::string written = nlohmann::json{{"cmd", call->command}, {"args", call->args}}.dump();
  const halvenor::util::Result<shell::PageCall> again = shell::parse_page_call(written);
  require(again && again->command == call->command && again->args == call->args);
  return 0;
}
