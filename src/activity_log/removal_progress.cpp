/*
 * Turns a run of named stages into start, complete and failed events, each stamped with the time
 * since construction. An empty stage_ means that no stage is open: finish clears it, so a second
 * ending reports nothing. Destroying the object with a stage still open reports that stage as
 * failed.
 */
#include "activity_log/removal_progress.hpp"

namespace halvenor::removal_progress {

using Clock = std::chrono::steady_clock;

Progress::Progress(std::optional<std::filesystem::path> log_directory, Send channel,
                   activity_log::LogOptions log_options)
    : stage_(kFirstStage),
      log_directory_(std::move(log_directory)),
      started_(Clock::now()),
      stage_started_(started_),
      channel_(std::move(channel)),
      log_options_(std::move(log_options)) {
  emit({{"event", "start"}, {"stage", stage_}});
}

Progress::~Progress() {
  // Building the event can throw, and an exception leaving a destructor would end the process.
  try {
    finish(false);
  } catch (...) {
  }
}

void Progress::stage(std::string_view name) {
  finish(true);
  stage_ = std::string(name);
  stage_started_ = Clock::now();
  emit({{"event", "start"}, {"stage", stage_}});
}

void Progress::finish(bool ok) {
  if (stage_.empty()) return;
  nlohmann::json event = {{"event", ok ? "complete" : "failed"},
                          {"ms", activity_log::whole_ms(stage_started_, Clock::now())},
                          {"stage", stage_}};
  // Cleared only after the event has copied the name.
  stage_.clear();
  emit(std::move(event));
}

void Progress::emit(nlohmann::json event) {
  try {
    event["elapsed_ms"] = activity_log::whole_ms(started_, Clock::now());
    if (log_directory_) activity_log::record_event(*log_directory_, kLogAction, event, log_options_);
    if (channel_) channel_(event);
  } catch (...) {
    // A channel that refuses the event changes nothing; the log line is already written.
  }
}

}  // namespace halvenor::removal_progress
