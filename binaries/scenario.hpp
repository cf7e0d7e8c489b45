#pragma once
// Test steering of the stand-in sensor. A scenario is a JSON file named by the environment
// variable HALVENOR_STANDIN_SCENARIO (read by the stand-in only, never by the console); it
// says, per sub-command and per action, how this process misbehaves or what it answers
// instead of the simulated device. README.md describes the format.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standin {

inline constexpr const char* kScenarioVariable = "HALVENOR_STANDIN_SCENARIO";
inline constexpr const char* kRecordVariable = "HALVENOR_STANDIN_RECORD";

class Scenario {
 public:
  // The scenario named by the environment, or an empty one. A scenario that is named but
  // cannot be read or parsed gives a message (the stand-in then fails loudly).
  static std::optional<Scenario> from_environment(std::string& error);

  // The behaviour for a sub-command ("build-info", "version") or null.
  nlohmann::json command(std::string_view name) const;
  // The behaviour used before the request is read ("without_reading"), or null.
  nlohmann::json without_reading() const;
  // The behaviour for one request of `action`: the action's own entry (for a list, the
  // entry for this call, counted across processes, the last one repeating), else
  // "default", else null (the simulated device answers).
  nlohmann::json next_for_action(const std::string& action) const;
  // Seed values for a device that has no state file yet.
  nlohmann::json device_seed() const;

  // Appends `line` verbatim to the record file, when there is one.
  void record(std::string_view line) const;

 private:
  nlohmann::json spec_ = nlohmann::json::object();
  std::string path_;
  std::string record_path_;
};

// What one behaviour does, in this order: close standard input and/or output, write to
// standard error, leave a grandchild holding standard output, wait, hang, write the
// content, raise a signal, exit. `device_reply` gives the simulated device's reply object
// when the behaviour names no content. In line mode, JSON content ends with a line feed
// and the process goes on unless the behaviour says "exit".
struct Outcome {
  bool exit = false;
  int status = 0;
};
Outcome perform(const nlohmann::json& behaviour, const nlohmann::json& device_reply,
                bool line_mode);

// Writes all of `text` to standard output; false when the pipe is gone.
bool write_out(std::string_view text);

}  // namespace standin
