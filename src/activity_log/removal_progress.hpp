#pragma once
// Stage reports of the removal action: each event goes to the activity log first and then
// to the page's progress channel, if the page gave one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activity_log/activity_log.hpp"

namespace halvenor::removal_progress {

inline constexpr std::string_view kLogAction = "desktop.trash.progress";
inline constexpr std::string_view kFirstStage = "waiting";

// Delivers one event to the page; a refused delivery is the sender's to ignore.
using Send = std::function<void(const nlohmann::json&)>;

class Progress {
 public:
  // Opens the stage "waiting" and reports it.
  Progress(std::optional<std::filesystem::path> log_directory, Send channel,
           activity_log::LogOptions log_options = {});
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Ends the open stage as complete and opens `name`.
  void stage(std::string_view name);
  // Ends the open stage (complete or failed); nothing when no stage is open.
  void finish(bool ok);

 private:
  void emit(nlohmann::json event);

  std::string stage_;
  std::optional<std::filesystem::path> log_directory_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point stage_started_;
  Send channel_;
  activity_log::LogOptions log_options_;
};

}  // namespace halvenor::removal_progress
