#pragma once
// The application handle: cheap to copy, safe to use from any thread. The console's code
// sees the shell only through this handle, so it runs against the real GTK shell or
// against shell::testing::FakeApp alike.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/channel.hpp"
#include "shell/oneshot.hpp"
#include "shell/paths.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"
#include "util/result.hpp"

namespace halvenor::shell {

// What a shell implementation provides; App adds the common rules on top.
class AppCore {
 public:
  virtual ~AppCore() = default;
  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;
  virtual const AppPaths& paths() const = 0;

  virtual bool is_main_thread() const = 0;
  // Queues a job for the main thread; false once the event loop has ended.
  virtual bool enqueue(std::function<void()> job) = 0;
  virtual bool loop_ended() const = 0;
  // Asks the event loop to end; the process then exits with this status.
  virtual void request_exit(int code) = 0;

  // Main thread only.
  virtual WindowPtr window(std::string_view label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  virtual util::Result<WindowPtr> create_window(const WindowConfig& config) = 0;

  // A channel to the page of the window with this label (messages go out on the main thread).
  virtual ProgressChannel open_channel(const std::string& window_label, std::uint64_t id) = 0;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed object of type T, or null when none is managed.
  template <class T>
  std::shared_ptr<T> state() const { return core_->states().get<T>(); }
  // Registers T; false when a T is already managed (nothing changes then).
  template <class T>
  bool manage(std::shared_ptr<T> object) const { return core_->states().manage<T>(std::move(object)); }

  Runtime& runtime() const { return core_->runtime(); }
  const AppPaths& paths() const { return core_->paths(); }
  bool on_main_thread() const { return core_->is_main_thread(); }

  // Runs the job on the main thread: at once when called there, else queued. False, and
  // the job dropped, once the event loop has ended.
  bool post(std::function<void()> job) const {
    if (core_->loop_ended()) return false;
    if (core_->is_main_thread()) {
      job();
      return true;
    }
    return core_->enqueue(std::move(job));
  }

  // Runs f on the main thread and gives its result through a one-shot channel; the
  // receiver reads nothing when the job was refused or dropped.
  template <class F, class R = std::invoke_result_t<F>>
  OneshotReceiver<R> run_on_main(F f) const {
    static_assert(!std::is_void_v<R>, "run_on_main needs a result; use post for void jobs");
    auto [tx, rx] = oneshot<R>();
    auto shared_tx = std::make_shared<OneshotSender<R>>(std::move(tx));
    auto shared_f = std::make_shared<F>(std::move(f));
    post([shared_tx, shared_f]() { shared_tx->send((*shared_f)()); });
    return std::move(rx);
  }

  void exit(int code) const { core_->request_exit(code); }

  // Main thread only: the window with this label (null when there is none).
  WindowPtr window(std::string_view label) const { return core_->window(label); }
  std::vector<WindowPtr> windows() const { return core_->windows(); }
  util::Result<WindowPtr> create_window(const WindowConfig& config) const { return core_->create_window(config); }

  ProgressChannel open_channel(const std::string& window_label, std::uint64_t id) const {
    return core_->open_channel(window_label, id);
  }

  AppCore& core() const { return *core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace halvenor::shell
