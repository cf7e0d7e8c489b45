// The sensor's answers about itself: the version it prints and the build identity it gives.
// A version is taken only when it is a version the order knows, and it is one word of the
// first line; the version taken and the build identity read together give a build order only
// when the identity names that version.
#include "fuzz_support.hpp"
#include "sensor/executable.hpp"
#include "sensor/version_order.hpp"
#include "util/json_text.hpp"

namespace sensor = halvenor::sensor;
using halvenor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = halvenor::fuzz::text_of(data, size);
  const std::optional<std::string> version = sensor::version_from_output(output);
  require(sensor::version_from_output(output) == version);
  if (version) {
    require(!version->empty() && sensor::version_key(*version).has_value());
    require(output.substr(0, output.find('\n')).find(*version) != std::string_view::npos);
  }
  // The same bytes read as the build identity, as "build-info" gives it.
  if (std::optional<nlohmann::json> identity = halvenor::util::parse_json_text(output); identity && version) {
    if (sensor::build_order(*version, *identity) && version->find('+') != std::string::npos) {
      require(identity->is_object() && identity->at("version") == *version);
    }
  }
  return 0;
}
