// The sensor's reply to a bridge request: the child's output and whether it exited with 0
// (the first byte's low bit). The reply is data only from a successful child that said
// {"ok": true}; otherwise it is one non-empty sentence. The same output always gives the same
// outcome, and data given back writes as JSON that reads back as itself.
#include "fuzz_support.hpp"
#include "sensor/bridge.hpp"
#include "util/json_text.hpp"

namespace sensor = halvenor::sensor;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool succeeded = (data[0] & 1) != 0;
  const std::string_view output = halvenor::fuzz::text_of(data + 1, size - 1);
  const halvenor::util::Result<nlohmann::json> reply = sensor::bridge_reply(output, succeeded);
  const halvenor::util::Result<nlohmann::json> twice = sensor::bridge_reply(output, succeeded);
  require(reply.ok() == twice.ok());
  if (!reply) {
    require(!reply.error().empty() && reply.error() == twice.error());
    return 0;
  }
  require(succeeded && *reply == *twice);
  const std::optional<nlohmann::json> value = halvenor::util::parse_json_text(output);
  require(value && value->is_object() && value->at("ok") == true);
  const std::optional<nlohmann::json> again = halvenor::util::parse_json_text(reply->dump());
  require(again && *again == *reply);
  return 0;
}
