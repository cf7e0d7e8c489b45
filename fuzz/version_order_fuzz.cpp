// The version order of the console and the sensor, over versions and build identities read
// from the sensor and the release server. The input is four lines: two version texts and the
// compact build identity of each. The order is a strict order (never both ways, never a build
// over itself) that agrees with the keys it compares, and the same texts always give the same
// key.
#include "fuzz_support.hpp"
#include "sensor/version_order.hpp"
#include "util/json_text.hpp"

namespace sensor = halvenor::sensor;
using halvenor::fuzz::require;

namespace {

nlohmann::json identity_of(std::string_view line) {
  std::optional<nlohmann::json> value = halvenor::util::parse_json_text(line);
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

void check_key(std::string_view version) {
  const std::optional<sensor::VersionKey> key = sensor::version_key(version);
  require(sensor::version_key(version) == key);
  if (!key) return;
  require(!key->release.empty());
  require(key->release.size() == 1 || key->release.back() != 0);
  require(key->pre_rank >= -1 && key->pre_rank <= 3 && key->post_number >= -1);
  const sensor::VersionNumber number = sensor::version_number(version);
  require(number.digits <= version.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines = halvenor::fuzz::split(halvenor::fuzz::text_of(data, size), '\n', 4);
  const std::string_view left = lines[0], right = lines[1];
  const nlohmann::json left_identity = identity_of(lines[2]);
  const nlohmann::json right_identity = identity_of(lines[3]);
  check_key(left);
  check_key(right);

  const bool forward = sensor::newer_build(left, right, left_identity, right_identity);
  const bool backward = sensor::newer_build(right, left, right_identity, left_identity);
  require(!(forward && backward));
  require(!sensor::newer_build(left, left, left_identity, left_identity));

  const std::optional<sensor::VersionKey> left_key = sensor::build_order(left, left_identity);
  const std::optional<sensor::VersionKey> right_key = sensor::build_order(right, right_identity);
  require(sensor::build_order(left, left_identity) == left_key);
  if (left_key && right_key && left != right) {
    require(forward == (*left_key > *right_key));
    require(backward == (*right_key > *left_key));
  } else {
    require(!forward && !backward);
  }
  // A version without a commit suffix is ordered by its text alone.
  if (left.find('+') == std::string_view::npos) require(left_key == sensor::version_key(left));
  return 0;
}
