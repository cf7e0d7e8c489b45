#pragma once
// The wait loop for any child whose output the console reads: the sensor bridge, the sensor
// checks and the self-updater's own children use it.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "sensor/enrollment_previews.hpp"
#include "util/child_process.hpp"
#include "util/result.hpp"

namespace halvenor::sensor {

using util::stop_child;

inline constexpr std::string_view kSendFailed = "Cannot send the sensor request.";

// What a child wrote on its standard output, and how it ended.
struct ChildOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string bytes;
  bool succeeded() const { return util::exited_successfully(wait_status); }
};

struct WaitLimits {
  std::chrono::nanoseconds time;  // from the start of the wait
  std::size_t size;               // the largest accepted output in bytes
  // How often the loop looks at the preview generation while nothing else happens.
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(20);
};

// Waits for a started child whose standard output is a pipe: writes `input` to its standard
// input (when that is a pipe) and closes it, reads its output, and reaps it, all within one
// deadline and on the calling thread (non-blocking pipes, no helper thread). Takes over the
// child's pipes. A child that passes the time limit, whose preview is cancelled, or whose
// input cannot be written is killed and reaped. A child that has exited while something it
// started still holds its output open counts as not answering.
util::Result<ChildOutput> child_output_progress(util::Child& child, WaitLimits limits,
                                                PreviewWatch watch = {}, std::string input = {});

// "The sensor did not respond within N seconds. ..." for a limit of N whole seconds.
std::string no_response_message(std::chrono::nanoseconds limit);

}  // namespace halvenor::sensor
