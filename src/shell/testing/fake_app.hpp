#pragma once
// A shell without GTK for tests of the console's code: the thread that made the FakeApp is
// its main thread; jobs posted from other threads wait until the test pumps them; windows
// are FakeWindows that record what was done to them; channels record their messages.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/oneshot.hpp"
#include "shell/responder.hpp"

namespace halvenor::shell::testing {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowConfig config);

  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  util::Status show() override;
  util::Status hide() override;
  util::Status unminimize() override;
  util::Status set_focus() override;
  util::Result<bool> is_visible() override;
  util::Status eval(const std::string& script) override;
  util::Result<double> scale_factor() override;
  util::Result<std::optional<Monitor>> current_monitor() override;
  util::Result<PhysicalPosition> outer_position() override;
  util::Result<PhysicalSize> outer_size() override;
  util::Result<PhysicalSize> inner_size() override;
  util::Status set_outer_position(PhysicalPosition position) override;
  util::Status set_inner_size(LogicalSize size) override;
  util::Status close() override;
  util::Status destroy() override;

  // What the test sets up and reads back (guarded; any thread).
  struct Geometry {
    double scale = 1;
    std::optional<Monitor> monitor = Monitor{{0, 0}, {1920, 1040}, 1};
    PhysicalPosition outer_position{100, 100};
    PhysicalSize outer_size{580, 264};
    PhysicalSize inner_size{580, 227};
    // Names of geometry questions or actions that fail ("scale_factor", "current_monitor",
    // "outer_position", "outer_size", "inner_size", "set_outer_position", "set_inner_size").
    std::vector<std::string> failing;
  };
  void set_geometry(Geometry g);
  Geometry geometry() const;
  std::vector<std::string> evals() const;
  std::vector<std::string> actions() const;  // "show", "hide", "focus", "unminimize", "close", …
  bool visible() const;
  bool destroyed() const;
  // Lets the fake app deliver the close request to the window-event handler.
  std::function<bool()> on_close_request;  // true keeps the window open
  std::function<void()> on_destroyed;

 private:
  bool fails(const char* what) const;
  WindowConfig config_;
  mutable std::mutex mutex_;
  Geometry geometry_;
  std::vector<std::string> evals_;
  std::vector<std::string> actions_;
  bool visible_ = true;
  bool destroyed_ = false;
};

struct ChannelMessage {
  std::string window_label;
  std::uint64_t id;
  std::uint64_t index;
  std::optional<nlohmann::json> message;  // none: the end marker
};

class FakeApp : public AppCore, public std::enable_shared_from_this<FakeApp> {
 public:
  explicit FakeApp(std::string identifier = "com.kestrivane.halvenor.sensor", EnvLookup env = process_env());
  static std::pair<std::shared_ptr<FakeApp>, App> create(std::string identifier = "com.kestrivane.halvenor.sensor",
                                                          EnvLookup env = process_env());

  // AppCore
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return runtime_; }
  const AppPaths& paths() const override { return paths_; }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool enqueue(std::function<void()> job) override;
  bool loop_ended() const override;
  void request_exit(int code) override;
  WindowPtr window(std::string_view label) override;
  std::vector<WindowPtr> windows() override;
  util::Result<WindowPtr> create_window(const WindowConfig& config) override;
  ProgressChannel open_channel(const std::string& window_label, std::uint64_t id) override;

  // Test controls. Pumping must happen on the main thread.
  std::size_t run_pending();
  // Runs posted jobs until pred() holds or the timeout passes; gives pred()'s last value.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the "loop": later posts are refused and queued jobs are dropped unrun.
  void end_loop();
  std::optional<int> exit_code() const;
  std::vector<ChannelMessage> channel_messages() const;
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  // Makes creating a window fail with this sentence (empty: succeed).
  void fail_window_creation(std::string sentence);
  void set_window_event_handler(std::function<void(const App&, Window&, WindowEvent&)> handler);

 private:
  StateRegistry states_;
  Runtime runtime_;
  AppPaths paths_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> jobs_;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<ChannelMessage> channel_log_;
  std::string window_failure_;
  std::function<void(const App&, Window&, WindowEvent&)> window_event_;
};

// A call as the gate would hand it to a handler, with the page's side of the answer.
struct FakeCall {
  Invoke invoke;
  OneshotReceiver<Reply> reply;
};
FakeCall make_call(std::string command, nlohmann::json args, std::string window_label = "main");

}  // namespace halvenor::shell::testing
