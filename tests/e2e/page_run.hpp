#pragma once
// One run of the real console beside the stand-in sensor, steered by a scenario, in a desktop
// home of its own: the requests that reached the sensor, pictures of the window, and the
// activity log.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/console_process.hpp"
#include "e2e/desktop_session.hpp"

namespace halvenor::testing {

// The primary buttons' fill.
inline constexpr Rgb kPrimary{0x17, 0x37, 0x6f};

// The console needs the test display and refuses to run as root.
inline bool can_run_console() {
  const char* display = std::getenv("DISPLAY");
  return display && *display && ::geteuid() != 0;
}

// One console run with a stand-in sensor steered by `scenario`, in a desktop home of its own.
class PageRun {
 public:
  using Clock = std::chrono::steady_clock;

  // `env`: more changes to the console's environment (a value sets, none removes).
  PageRun(const std::string& name, const nlohmann::json& scenario,
          const std::map<std::string, std::optional<std::string>>& env = {})
      : name_(name), root_(scratch_directory("page-run")), record_(root_ / "requests.txt") {
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "config");
    std::ofstream(root_ / "scenario.json") << scenario.dump();
    std::map<std::string, std::optional<std::string>> changes = env;
    changes["XDG_DATA_HOME"] = (root_ / "data").string();
    changes["XDG_CONFIG_HOME"] = (root_ / "config").string();
    changes["HALVENOR_STANDIN_SCENARIO"] = (root_ / "scenario.json").string();
    changes["HALVENOR_STANDIN_RECORD"] = (root_ / "requests.txt").string();
    console_.emplace(std::vector<std::string>{}, changes);
  }
  ~PageRun() {
    capture_.reset();
    console_.reset();  // ends the console and everything it started
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  ConsoleProcess& console() { return *console_; }
  RequestRecord& record() { return record_; }

  // Follows the record every 50 ms until `ready` holds, the limit passes or the console ends.
  bool watch(Clock::duration limit, const std::function<bool()>& ready) {
    const auto end = Clock::now() + limit;
    while (true) {
      record_.poll();
      if (ready()) return true;
      if (Clock::now() >= end || !console_->running()) return false;
      console_->wait_for(std::chrono::milliseconds(50));
    }
  }
  // Follows the record for exactly `span`.
  void follow(Clock::duration span) {
    watch(span, [] { return false; });
  }

  std::vector<Clock::time_point> statuses() const { return record_.times_of("status"); }

  // The console's window, once the finder sees it.
  WindowSearch window() const { return windows_of(console_->pid(), "Halvenor"); }

  // Takes pictures of the window until `good` holds of one, for at most `limit`; the last
  // picture is kept in the build tree under this run's name and `label`.
  Screenshot picture(const std::string& label, Clock::duration limit, const std::function<bool(const Screenshot&)>& good) {
    const auto end = Clock::now() + limit;
    Screenshot shot;
    const auto png = screenshot_directory() / (name_ + "-" + label + ".png");
    while (console_->running()) {
      if (!capture_) {
        const WindowSearch search = window();
        if (!search.ok()) {
          ADD_FAILURE() << search.error;
          break;
        }
        if (!search.found.empty()) capture_.emplace(search.found.front().id);
      }
      if (capture_) {
        if (auto taken = capture_->take()) {
          shot = Screenshot(*taken);
          if (!shot.empty() && good(shot)) break;
        }
      }
      if (Clock::now() >= end) break;
      follow(std::chrono::milliseconds(250));
    }
    if (!shot.empty()) {
      save_png(WindowPicture{shot.width(), shot.height(), shot.pixels()}, png);
    }
    return shot;
  }

  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> parsed;
    std::istringstream in(read_text(root_ / "data" / "com.kestrivane.halvenor.sensor" / "logs" /
                                                       "desktop.log"));
    for (std::string line; std::getline(in, line);) parsed.push_back(nlohmann::json::parse(line, nullptr, false));
    return parsed;
  }

 private:
  static std::filesystem::path screenshot_directory() {
    const auto dir = std::filesystem::path(HALVENOR_BUILD_DIR) / "Testing" / "page-screenshots";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
  }

  std::string name_;
  std::filesystem::path root_;
  RequestRecord record_;
  std::optional<ConsoleProcess> console_;
  std::optional<WindowCapture> capture_;
};

}  // namespace halvenor::testing
