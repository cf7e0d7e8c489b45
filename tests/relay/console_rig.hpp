#pragma once
// A console without a window for the command and relay tests: the fake App with the shared
// state that start-up creates, a private XDG tree, a stand-in sensor written as a shell
// script (it records every request line and answers from per-action reply files), a fake
// desktop opener first on PATH, and a controllable updater status.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "platform/support/temp_tree.hpp"
#include "relay/sensor_snapshot.hpp"
#include "sensor/enrollment_previews.hpp"
#include "sensor/sensor_lock.hpp"
#include "shell/testing/fake_app.hpp"
#include "usage/usage.hpp"

namespace halvenor::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kBusy = "A desktop update or sensor operation is in progress. Try again shortly.";

// The console ignores SIGPIPE from its start; so do these tests.
inline const bool kIgnorePipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ConsoleRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test case runs in a process of its own, so the environment is ours to set
    // before any thread starts.
    root_ = tree_.root();
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    fs::create_directories(bin());
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    write_script(bin() / "xdg-open",
                 "printf '%s\\n' \"$1\" >> '" + (root_ / "opened").string() + "'\nexit 0\n");
    write_script(sensor_path(), sensor_script());

    auto [fake, app] = shell::testing::FakeApp::create();
    fake_ = fake;
    app_.emplace(app);
    gate_ = std::make_shared<sensor::SensorLock>();
    previews_ = std::make_shared<sensor::EnrollmentPreviews>();
    snapshot_ = std::make_shared<relay::SensorSnapshot>();
    usage_ = std::make_shared<usage::Usage>(usage::Options{std::chrono::milliseconds(20'000)});
    app.manage(gate_);
    app.manage(previews_);
    app.manage(snapshot_);
    app.manage(usage_);

    options_ = std::make_shared<commands::Options>();
    const std::string program = sensor_path().string();
    options_->relay.stable_binary = [program] { return util::Result<std::string>(program); };
    options_->relay.bundled_binary = options_->relay.stable_binary;
    options_->relay.read_update_status = [this](const shell::App&) -> util::Result<std::optional<json>> {
      std::lock_guard lock(update_mutex_);
      ++update_reads_;
      if (update_failure_) return util::fail(*update_failure_);
      return update_status_;
    };
    options_->open_window = [this](const shell::App&) -> util::Status {
      record("open_window");
      return open_window_result_;
    };
    options_->menu_bar_health = [this](const shell::App& a, const std::string& label, bool attention) -> util::Status {
      EXPECT_TRUE(a.on_main_thread());
      record("health " + label + (attention ? " attention" : ""));
      return menu_bar_result_;
    };
    options_->menu_bar_settings = [this](const shell::App& a, std::optional<bool> enabled) -> util::Result<json> {
      EXPECT_TRUE(a.on_main_thread());
      record(std::string("settings ") + (enabled ? (*enabled ? "on" : "off") : "none"));
      if (!menu_bar_result_) return menu_bar_result_.failure();
      return json{{"enabled", enabled.value_or(false)}};
    };
    options_->manual_update = [this](const shell::App&, std::optional<std::string> version) -> util::Result<json> {
      record("manual " + version.value_or("-"));
      return json{{"state", "unavailable"}};
    };
    options_->cancel_update = [this](const shell::App&) -> util::Result<json> {
      record("cancel");
      return util::fail("There is no cancellable update running.");
    };
  }

  void TearDown() override {
    if (usage_) usage::shutdown(*usage_);
  }

  // ---- Calls --------------------------------------------------------------------------

  shell::testing::FakeCall start(const std::string& command, json args, const std::string& window = "main") {
    auto call = shell::testing::make_call(command, std::move(args), window);
    EXPECT_TRUE(commands::handle(*app_, std::move(call.invoke), options_));
    return call;
  }
  shell::Reply wait(shell::testing::FakeCall& call) {
    const bool answered = fake_->pump_until([&] { return call.reply.ready(); }, 30s);
    EXPECT_TRUE(answered) << "no answer within the time limit";
    if (!answered) return shell::Reply{false, nullptr, "(no answer)"};
    auto reply = call.reply.recv();
    return reply ? *reply : shell::Reply{false, nullptr, "(dropped)"};
  }
  shell::Reply call(const std::string& command, json args, const std::string& window = "main") {
    auto pending = start(command, std::move(args), window);
    return wait(pending);
  }
  shell::Reply request(json req, const std::string& window = "main") {
    return call("sensor_request", json{{"request", std::move(req)}}, window);
  }
  // The answer's value, failing the test when it is a refusal.
  json value_of(json req) {
    auto reply = request(req);
    EXPECT_TRUE(reply.ok) << req.dump() << ": " << reply.error;
    return reply.value;
  }
  std::string refusal_of(json req) {
    auto reply = request(req);
    EXPECT_FALSE(reply.ok) << req.dump() << " answered " << reply.value.dump();
    return reply.error;
  }

  // ---- The stand-in sensor ------------------------------------------------------------

  // The whole reply text of "desktop-bridge" for an action (one line).
  void sensor_replies(const std::string& action, const std::string& text) {
    put_file(root_ / ("reply." + action), text + "\n");
  }
  void sensor_data(const std::string& action, const json& data) {
    sensor_replies(action, json{{"ok", true}, {"data", data}}.dump());
  }
  // Request lines the sensor's "desktop-bridge" children read.
  std::vector<std::string> bridge_lines() const { return read_lines(root_ / "bridge.log"); }
  std::vector<std::string> usage_lines() const { return read_lines(root_ / "usage.log"); }
  std::vector<std::string> usage_pids() const { return read_lines(root_ / "usage.pids"); }
  // Makes the usage helper read requests without ever answering them.
  void usage_never_answers() { put_file(root_ / "usage.silent", ""); }

  // ---- The desktop ---------------------------------------------------------------------

  std::vector<std::string> opened() const { return read_lines(root_ / "opened"); }
  std::vector<std::string> events() const {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Lines of the activity log, parsed.
  std::vector<json> log_lines() const {
    std::vector<json> out;
    for (const auto& line : read_lines(log_file())) out.push_back(json::parse(line));
    return out;
  }
  fs::path log_file() const {
    return root_ / "data" / "com.kestrivane.halvenor.sensor" / "logs" / "desktop.log";
  }

  // ---- The updater ---------------------------------------------------------------------

  void set_update_status(std::optional<json> status) {
    std::lock_guard lock(update_mutex_);
    update_status_ = std::move(status);
    update_failure_.reset();
  }
  void fail_update_status(std::string sentence) {
    std::lock_guard lock(update_mutex_);
    update_failure_ = std::move(sentence);
  }
  // The update data directory with an empty private "operation.lock", as the updater leaves it.
  fs::path operation_lock_file() {
    const fs::path dir = root_ / "data" / "halvenor" / "desktop";
    fs::create_directories(dir);
    ::chmod((root_ / "data" / "halvenor").c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    const fs::path file = dir / "operation.lock";
    if (!fs::exists(file)) put_file(file, "", 0600);
    return file;
  }
  // The operation lock held by another process, as a running update holds it.
  std::unique_ptr<LockHolder> hold_operation_lock() { return std::make_unique<LockHolder>(operation_lock_file()); }

  fs::path sensor_path() const { return root_ / "sensor" / "halvenor"; }
  fs::path bin() const { return root_ / "bin"; }
  const fs::path& root() const { return root_; }

  void record(std::string event) {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
  }

  TempTree tree_;
  fs::path root_;
  std::shared_ptr<shell::testing::FakeApp> fake_;
  std::optional<shell::App> app_;
  std::shared_ptr<sensor::SensorLock> gate_;
  std::shared_ptr<sensor::EnrollmentPreviews> previews_;
  std::shared_ptr<relay::SensorSnapshot> snapshot_;
  std::shared_ptr<usage::Usage> usage_;
  std::shared_ptr<commands::Options> options_;
  util::Status open_window_result_;
  util::Status menu_bar_result_;

 private:
  static void write_script(const fs::path& path, const std::string& body) {
    put_file(path, "#!/bin/sh\n" + body, 0700);
  }

  // "desktop-bridge": one line in, the action's reply file (or an echo of the action) out;
  // a "hold.<action>" file keeps the child waiting until it is removed. Two children that
  // overlap leave "overlap" behind. "desktop-usage": a line-by-line loop.
  std::string sensor_script() const {
    const std::string dir = root_.string();
    return "dir='" + dir + "'\n" +
           R"SH(case "$1" in
desktop-bridge)
  IFS= read -r line
  mkdir "$dir/running" 2>/dev/null || : > "$dir/overlap"
  printf '%s\n' "$line" >> "$dir/bridge.log"
  action=$(printf '%s\n' "$line" | sed -n 's/^{"action":"\([^"]*\)".*/\1/p')
  while [ -f "$dir/hold.$action" ]; do sleep 0.01; done
  rmdir "$dir/running"
  if [ -f "$dir/reply.$action" ]; then cat "$dir/reply.$action"
  else printf '{"data":{"echo":"%s"},"ok":true}\n' "$action"; fi
  ;;
desktop-usage)
  echo $$ >> "$dir/usage.pids"
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$dir/usage.log"
    [ -f "$dir/usage.silent" ] && continue
    printf '%s\n' '{"data":{"days":7,"total":3},"ok":true}'
  done
  ;;
*) exit 2 ;;
esac
)SH";
  }

  mutable std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::mutex update_mutex_;
  std::optional<json> update_status_;
  std::optional<std::string> update_failure_;
  int update_reads_ = 0;
};

}  // namespace halvenor::test
