/*
 * Keeps windows, posted jobs and channel messages in memory, so a test can drive them and read
 * them back. A job goes from enqueue() into a queue that run_pending() empties; a close request
 * goes from the window through the app's handler and, unless prevented, on to destroy(). App and
 * window each have their own mutex. The app may take a window's mutex while holding its own, so
 * window code must never call into the app under its lock. Jobs and callbacks therefore run with
 * neither mutex held.
 */
#include "shell/testing/fake_app.hpp"

#include <algorithm>

namespace halvenor::shell::testing {

FakeWindow::FakeWindow(WindowConfig config) : config_(std::move(config)) {
  geometry_.inner_size = {static_cast<std::uint32_t>(config_.width), static_cast<std::uint32_t>(config_.height)};
  // The outer height starts 37 above the inner one, so a configured height of 600 gives 637; the
  // widths are equal.
  geometry_.outer_size = {static_cast<std::uint32_t>(config_.width), static_cast<std::uint32_t>(config_.height) + 37};
  visible_ = config_.visible;
}

// Takes no lock because its callers already hold mutex_, which is not recursive.
bool FakeWindow::fails(const char* what) const {
  return std::find(geometry_.failing.begin(), geometry_.failing.end(), what) != geometry_.failing.end();
}

// The lock is a local of the block that uses the macro and lasts to that block's end, so the macro
// must come before any access to guarded fields and stand in braces of its own where a callback
// follows.
#define FAKE_WINDOW_GUARD()            \
  std::lock_guard lock(mutex_);        \
  if (destroyed_) return util::fail(kWindowGone)

util::Status FakeWindow::show() { FAKE_WINDOW_GUARD(); visible_ = true; actions_.push_back("show"); return {}; }
util::Status FakeWindow::hide() { FAKE_WINDOW_GUARD(); visible_ = false; actions_.push_back("hide"); return {}; }
// Only logged: visible_ stays as it was, so unminimizing a hidden window does not show it.
util::Status FakeWindow::unminimize() { FAKE_WINDOW_GUARD(); actions_.push_back("unminimize"); return {}; }
util::Status FakeWindow::set_focus() { FAKE_WINDOW_GUARD(); actions_.push_back("focus"); return {}; }
util::Result<bool> FakeWindow::is_visible() { FAKE_WINDOW_GUARD(); return visible_; }
util::Status FakeWindow::eval(const std::string& script) { FAKE_WINDOW_GUARD(); evals_.push_back(script); return {}; }

util::Result<double> FakeWindow::scale_factor() {
  FAKE_WINDOW_GUARD();
  // The guard comes first, so a destroyed window answers kWindowGone even when this name is listed
  // as failing.
  if (fails("scale_factor")) return util::fail("scale factor unavailable");
  return geometry_.scale;
}
util::Result<std::optional<Monitor>> FakeWindow::current_monitor() {
  FAKE_WINDOW_GUARD();
  if (fails("current_monitor")) return util::fail("monitor unavailable");
  return geometry_.monitor;
}
util::Result<PhysicalPosition> FakeWindow::outer_position() {
  FAKE_WINDOW_GUARD();
  if (fails("outer_position")) return util::fail("position unavailable");
  return geometry_.outer_position;
}
util::Result<PhysicalSize> FakeWindow::outer_size() {
  FAKE_WINDOW_GUARD();
  if (fails("outer_size")) return util::fail("size unavailable");
  return geometry_.outer_size;
}
util::Result<PhysicalSize> FakeWindow::inner_size() {
  FAKE_WINDOW_GUARD();
  if (fails("inner_size")) return util::fail("size unavailable");
  return geometry_.inner_size;
}
util::Status FakeWindow::set_outer_position(PhysicalPosition position) {
  FAKE_WINDOW_GUARD();
  // Failing before the position and the log change means a refused move leaves no trace in
  // actions().
  if (fails("set_outer_position")) return util::fail("cannot move");
  geometry_.outer_position = position;
  actions_.push_back("move " + std::to_string(position.x) + "," + std::to_string(position.y));
  return {};
}
util::Status FakeWindow::set_inner_size(LogicalSize size) {
  FAKE_WINDOW_GUARD();
  if (fails("set_inner_size")) return util::fail("cannot resize");
  // The height difference is taken before the resize and added back after it. With 264 outer and
  // 227 inner it is 37; a logical height of 300 at scale 1.5 then gives 450 inner and 487 outer.
  std::uint32_t frame = geometry_.outer_size.height - geometry_.inner_size.height;
  geometry_.inner_size = {static_cast<std::uint32_t>(size.width * geometry_.scale + 0.5),
                          static_cast<std::uint32_t>(size.height * geometry_.scale + 0.5)};
  geometry_.outer_size = {geometry_.inner_size.width, geometry_.inner_size.height + frame};
  actions_.push_back("resize");
  return {};
}

util::Status FakeWindow::close() {
  std::function<bool()> ask;
  {
    FAKE_WINDOW_GUARD();
    actions_.push_back("close");
    // Copied under the lock and called after its release, since the handler may call this window's
    // own methods, which lock the same mutex.
    ask = on_close_request;
  }
  // A prevented close still succeeds and stays in the log as "close". If the handler destroyed the
  // window itself and returned false, destroy() here answers kWindowGone.
  if (ask && ask()) return {};
  return destroy();
}

util::Status FakeWindow::destroy() {
  std::function<void()> notify;
  {
    FAKE_WINDOW_GUARD();
    destroyed_ = true;
    visible_ = false;
    actions_.push_back("destroy");
    // A second destroy() stops at the guard, so the notification goes out at most once.
    notify = on_destroyed;
  }
  if (notify) notify();
  return {};
}

#undef FAKE_WINDOW_GUARD

// Replaces everything, the failing list included; to change one field, start from a copy given by
// geometry().
void FakeWindow::set_geometry(Geometry g) { std::lock_guard lock(mutex_); geometry_ = std::move(g); }
FakeWindow::Geometry FakeWindow::geometry() const { std::lock_guard lock(mutex_); return geometry_; }
std::vector<std::string> FakeWindow::evals() const { std::lock_guard lock(mutex_); return evals_; }
std::vector<std::string> FakeWindow::actions() const { std::lock_guard lock(mutex_); return actions_; }
bool FakeWindow::visible() const { std::lock_guard lock(mutex_); return visible_; }
bool FakeWindow::destroyed() const { std::lock_guard lock(mutex_); return destroyed_; }

FakeApp::FakeApp(std::string identifier, EnvLookup env)
    : paths_(std::move(identifier), std::move(env)), main_thread_(std::this_thread::get_id()) {}

// The app must be owned by a shared pointer: create_window() and open_channel() use
// weak_from_this(), which would otherwise be empty and leave their callbacks without effect.
std::pair<std::shared_ptr<FakeApp>, App> FakeApp::create(std::string identifier, EnvLookup env) {
  auto fake = std::make_shared<FakeApp>(std::move(identifier), std::move(env));
  return {fake, App(fake)};
}

bool FakeApp::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push, so no job can enter the queue after end_loop() has
    // emptied it.
    if (ended_) return false;
    jobs_.push_back(std::move(job));
  }
  posted_.notify_all();
  return true;
}

bool FakeApp::loop_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: 3 followed by 0 leaves 3. The loop itself keeps running.
  if (!exit_code_) exit_code_ = code;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Jobs posted by a running job are run in the same call, so one that always posts itself again
// would keep this from returning. A job that ends the loop stops the run after itself.
std::size_t FakeApp::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty() || ended_) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

bool FakeApp::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Jobs and pred() come before the deadline check, so even a zero timeout gives them one round.
    run_pending();
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waits at most 5 ms at a time because pred() may turn true through another thread that posts
    // no job and so wakes nobody.
    posted_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                       [&] { return !jobs_.empty(); });
  }
}

void FakeApp::end_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: what the jobs captured may call back into the app as it is
  // released.
  dropped.clear();
}

WindowPtr FakeApp::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    // Destroyed windows stay in the list, so they must be skipped for a label to be used again.
    if (w->label() == label && !w->destroyed()) return w;
  }
  return nullptr;
}

std::vector<WindowPtr> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> out;
  for (auto& w : windows_) {
    if (!w->destroyed()) out.push_back(w);
  }
  return out;
}

util::Result<WindowPtr> FakeApp::create_window(const WindowConfig& config) {
  std::shared_ptr<FakeWindow> w;
  {
    std::lock_guard lock(mutex_);
    if (!window_failure_.empty()) return util::fail(window_failure_);
    for (auto& existing : windows_) {
      if (existing->label() == config.label && !existing->destroyed()) {
        return util::fail("a window with the label `" + config.label + "` already exists");
      }
    }
    w = std::make_shared<FakeWindow>(config);
    windows_.push_back(w);
  }
  // The app owns the window and the window owns this callback; strong pointers here would form a
  // cycle that keeps both alive.
  std::weak_ptr<FakeApp> weak = weak_from_this();
  std::weak_ptr<FakeWindow> weak_window = w;
  w->on_close_request = [weak, weak_window]() {
    auto self = weak.lock();
    auto win = weak_window.lock();
    if (!self || !win) return false;
    std::function<void(const App&, Window&, WindowEvent&)> handler;
    {
      std::lock_guard lock(self->mutex_);
      // Read at each close request, so a handler set after the window was created still applies.
      handler = self->window_event_;
    }
    if (!handler) return false;
    WindowEvent event{WindowEventKind::CloseRequested};
    handler(App(self), *win, event);
    return event.prevent_close;
  };
  return WindowPtr(w);
}

void FakeApp::fail_window_creation(std::string sentence) {
  std::lock_guard lock(mutex_);
  window_failure_ = std::move(sentence);
}

void FakeApp::set_window_event_handler(std::function<void(const App&, Window&, WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  window_event_ = std::move(handler);
}

ProgressChannel FakeApp::open_channel(const std::string& window_label, std::uint64_t id) {
  std::weak_ptr<FakeApp> weak = weak_from_this();
  // Messages sent after the app is gone are dropped; those of all channels share one log in order
  // of arrival.
  return ProgressChannel(id, [weak, window_label, id](std::uint64_t index, std::optional<nlohmann::json> message) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    self->channel_log_.push_back(ChannelMessage{window_label, id, index, std::move(message)});
  });
}

std::vector<ChannelMessage> FakeApp::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_log_;
}

FakeCall make_call(std::string command, nlohmann::json args, std::string window_label) {
  auto [tx, rx] = oneshot<Reply>();
  // Sharing the sender keeps the lambda copyable even if the sender can only be moved; every copy
  // feeds the same receiver.
  auto shared_tx = std::make_shared<OneshotSender<Reply>>(std::move(tx));
  Responder responder([shared_tx](Reply r) { shared_tx->send(std::move(r)); });
  return FakeCall{Invoke{std::move(command), std::move(args), std::move(window_label), std::move(responder)},
                  std::move(rx)};
}

}  // namespace halvenor::shell::testing
