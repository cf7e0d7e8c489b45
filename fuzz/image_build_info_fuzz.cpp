// What a downloaded image prints for "--update-build-info", held against the signed build
// identity. The input is the signed identity's text, a NUL byte, then the output. An accepted
// output reads as the signed identity with every number of the same kind; the check does not
// care which side is which or in what order members come; the identity written back by the
// JSON writer, compact or indented, is accepted, and written with one integer as a decimal
// fraction it is not.
#include <cmath>

#include "fuzz_support.hpp"
#include "platform/update_download/image_run.hpp"
#include "util/json_text.hpp"

namespace native = halvenor::platform::updater::native;
using halvenor::fuzz::require;
using nlohmann::json;

namespace {

bool accepted(std::string_view output, const json& build) { return native::check_build_info(output, build).ok(); }

// The value with each floating-point zero without its sign, which the check rightly treats
// as one value.
void drop_zero_signs(json& value) {
  if (value.is_number_float() && value.get<double>() == 0.0) value = 0.0;
  if (value.is_structured())
    for (auto& member : value) drop_zero_signs(member);
}
std::string unsigned_zeros(json value) {
  drop_zero_signs(value);
  return value.dump();
}

// The first integer in the value made a fraction of the same size; false when there is none.
bool first_integer_to_float(json& value) {
  if (value.is_number_integer()) {
    value = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                       : static_cast<double>(value.get<std::int64_t>());
    return true;
  }
  if (value.is_structured())
    for (auto& member : value)
      if (first_integer_to_float(member)) return true;
  return false;
}

// The value with every object's members in the opposite order, as another writer may print.
nlohmann::ordered_json reversed(const json& value) {
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = value.crbegin(); it != value.crend(); ++it) out[it.key()] = reversed(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& member : value) out.push_back(reversed(member));
    return out;
  }
  return nlohmann::ordered_json(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = halvenor::fuzz::text_of(data, size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::optional<json> build = halvenor::util::parse_json_text(input.substr(0, nul));
  if (!build) return 0;
  const std::string_view output = input.substr(nul + 1);

  const halvenor::util::Status verdict = native::check_build_info(output, *build);
  const std::optional<json> printed = halvenor::util::parse_json_text(output);
  if (!printed) {
    require(!verdict && verdict.error() == native::invalid_build_metadata_message);
  } else {
    require(verdict.ok() || verdict.error() == native::image_differs_message);
    // Which side is the signed one does not matter.
    require(accepted(build->dump(), *printed) == verdict.ok());
    if (verdict) require(*printed == *build && unsigned_zeros(*printed) == unsigned_zeros(*build));
    // Equal texts always pass.
    if (printed->dump() == build->dump()) require(verdict.ok());
  }

  // The identity as the writers print it passes; an integer printed as a fraction does not.
  require(accepted(build->dump() + "\n", *build));
  require(accepted(build->dump(2), *build));
  require(accepted(reversed(*build).dump(), *build));
  json altered = *build;
  if (first_integer_to_float(altered)) require(!accepted(altered.dump(), *build));
  return 0;
}
