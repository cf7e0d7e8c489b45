/*
 * Runs an image as a child process and compares the build identity it prints with the signed one.
 * The runtime check chains the two steps: captured output goes to a JSON parser, then to a strict
 * recursive comparison. A failure at any step ends the chain with its own sentence.
 */
#include "platform/update_download/image_run.hpp"

#include "sensor/child_output.hpp"
#include "util/child_process.hpp"
#include "util/json_text.hpp"

namespace halvenor::platform::updater::native {
namespace {

using nlohmann::json;

util::Failure failure(std::string_view text) { return util::fail(std::string(text)); }

bool is_integer(const json& value) { return value.is_number_integer(); }

// Equality of JSON values where 1 and 1.0 differ; an integer is the same whether it was read
// as signed or unsigned.
bool same_json(const json& a, const json& b) {
  // Integers are settled before the type check because the library gives signed and unsigned ones
  // different types. So 1 read either way matches, while 1 against 1.0 fails, as only one side is
  // an integer.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes plus every key of one found in the other prove the same key set, so one pass is
    // enough.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

storage::Path candidate_path(const storage::Path& directory, const release::Release& release) {
  // The pointer stays null unless the commit is a string, which avoids a throwing conversion; the
  // name is then "candidate-.AppImage".
  const json* commit = nullptr;
  if (release.build.is_object()) {
    auto it = release.build.find("source_commit");
    if (it != release.build.end() && it->is_string()) commit = &*it;
  }
  const std::string text = commit ? commit->get<std::string>() : std::string();
  return directory / ("candidate-" + text + ".AppImage");
}

util::Result<std::string> run_image(const storage::Path& image, std::string_view flag,
                                    std::chrono::nanoseconds time_limit) {
  util::ChildCommand command;
  command.program = image.string();
  command.arguments = {std::string(flag)};
  command.input = util::ChildStream::null;
  command.output = util::ChildStream::pipe;
  command.error = util::ChildStream::null;
  command.environment = {std::string(extract_and_run_variable)};
  util::Result<util::Child> child = util::spawn_child(command);
  if (!child) return failure(cannot_start_image_message);
  util::Result<sensor::ChildOutput> output =
      sensor::child_output_progress(*child, sensor::WaitLimits{time_limit, image_output_limit});
  if (!output) return output.failure();
  // Output counts only when the child also succeeded, so text printed before a failing exit is
  // dropped.
  if (!output->succeeded()) return failure(image_failed_message);
  return std::move(output->bytes);
}

util::Status verify_runtime(const storage::Path& image, const release::Release& release,
                            std::chrono::nanoseconds time_limit) {
  util::Result<std::string> output = run_image(image, build_info_flag, time_limit);
  if (!output) return output.failure();
  return check_build_info(*output, release.build);
}

util::Status check_build_info(std::string_view output, const nlohmann::json& signed_build) {
  std::optional<json> build = util::parse_json_text(output);
  // Unparsable output and a well-formed but different identity get separate sentences.
  if (!build) return failure(invalid_build_metadata_message);
  if (!same_json(*build, signed_build)) return failure(image_differs_message);
  return {};
}

}  // namespace halvenor::platform::updater::native
