// Feeds arbitrary bytes through what the console does with a page request: the strict
// JSON text reader, the decoding of the command arguments (and of a bare request), the
// preview generation check and the payload. Besides crashes and sanitizer reports it
// checks that every payload built is one compact line that reads back as the same object
// with a string "action".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json_text.hpp"
#include "request/request.hpp"

namespace {

using namespace halvenor;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void payload_of(util::Result<request::Request> decoded, const std::atomic<std::uint64_t>* generation) {
  if (!decoded) {
    require(!decoded.error().empty());
    return;
  }
  request::Request req = std::move(decoded).value();
  if (auto s = request::check_preview(req, generation); !s) return;
  auto payload = std::move(req).payload();
  if (!payload) {
    require(!payload.error().empty());
    return;
  }
  require(payload->is_object());
  auto action = payload->find("action");
  require(action != payload->end() && action->is_string());
  const std::string line = request::compact(*payload);
  require(line.find('\n') == std::string::npos);
  auto again = halvenor::util::read_json_text(line);
  require(again.ok() && *again == *payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = halvenor::util::read_json_text(text);
  if (!value) return 0;
  static const std::atomic<std::uint64_t> generation{0};
  payload_of(request::decode_sensor_request_arguments(*value), nullptr);
  payload_of(request::decode_request(*value), &generation);
  return 0;
}
