/*
 * Ties the shell's abstract Window and AppCore interfaces to native windows and their web views.
 * The core shares ownership of its windows, while a window keeps only a plain reference back, so
 * the core has to outlive them. GTK and WebKit signals enter through a window's static callbacks,
 * and the core has its own entry points for window events, page calls and resource requests. Jobs
 * wait in a queue paired with a mutex, and a few flags track the loop up to its exit.
 */
#pragma once
// The GTK 3 + WebKitGTK implementation of the shell (internal to src/shell/gtk).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/gtk/colour_scheme.hpp"
#include "shell/builder.hpp"
#include "shell/config.hpp"
#include "shell/dispatch.hpp"
#include "shell/plugin.hpp"

namespace halvenor::shell::gtk {

class GtkCore;

class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkCore& core, WindowConfig config);
  ~GtkShellWindow() override;

  // Separate from the constructor, which can neither return a util::Status nor use
  // shared_from_this(): that needs a shared_ptr which already owns the object.
  util::Status build();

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
  // Takes logical units, while inner_size() reports physical pixels, so a value read there must be
  // divided by the scale factor first: at factor 2, 1600x1200 physical is 800x600 logical.
  util::Status set_inner_size(LogicalSize size) override;
  util::Status close() override;
  util::Status destroy() override;

  WebKitWebView* view() const { return view_; }
  // Whether the engine has loaded a document into a frame other than the main one since the
  // current top-level document was committed.
  bool subframe_loaded() const { return subframe_loaded_; }
  void forget();  // the GTK window was destroyed

 private:
  util::Status usable() const;
  // Fixes the size of a window the user may not resize (main thread, window present).
  void pin_size(int width, int height);
  // GTK calls these as plain C functions, so they are static and the window travels in the self
  // pointer, which must stay valid while the signal is connected. A gboolean result of TRUE tells
  // GTK the signal is handled and stops its default action.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  GtkCore& core_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Starting values outside what a real window reports, so a comparison with the first actual
  // position or size finds a difference.
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN, last_w_ = -1, last_h_ = -1;
  bool subframe_loaded_ = false;
};

class GtkCore : public AppCore, public std::enable_shared_from_this<GtkCore> {
 public:
  GtkCore(AppConfig config, std::shared_ptr<StateRegistry> states, Handlers handlers,
          WindowEventHandler window_events, SetupHook setup);
  ~GtkCore() override;

  util::Status init_web_context();

  // AppCore
  StateRegistry& states() override { return *states_; }
  Runtime& runtime() override { return runtime_; }
  const AppPaths& paths() const override { return paths_; }
  // Compares ids without a lock, so main_thread_ must be set before another thread can ask and
  // stay unchanged afterwards.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool enqueue(std::function<void()> job) override;
  bool loop_ended() const override { return ended_.load(); }
  void request_exit(int code) override;
  WindowPtr window(std::string_view label) override;
  std::vector<WindowPtr> windows() override;
  util::Result<WindowPtr> create_window(const WindowConfig& config) override;
  ProgressChannel open_channel(const std::string& window_label, std::uint64_t id) override;

  int run(RunEventCallback on_event);
  util::Status setup_plugins();

  // For windows.
  WebKitWebContext* web_context() const { return web_context_; }
  const AppConfig& config() const { return config_; }
  void window_event(GtkShellWindow& window, WindowEvent& event);
  void window_destroyed(GtkShellWindow& window);
  void page_call(GtkShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);

 private:
  void drain_jobs();
  static gboolean on_jobs(gpointer self);
  static gboolean on_ready(gpointer self);
  void ready();
  void quit_with(int code);
  void emit(const RunEvent& event);

  AppConfig config_;
  std::shared_ptr<StateRegistry> states_;
  Handlers handlers_;
  WindowEventHandler window_events_;
  SetupHook setup_;
  // Empty until run() supplies it, since the constructor takes no such callback; calling an empty
  // std::function throws.
  RunEventCallback on_event_;
  Runtime runtime_;
  AppPaths paths_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<ColourSchemeWatch> colour_scheme_;

  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  bool wake_pending_ = false;
  std::atomic<bool> ended_{false};

  bool loop_running_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  // Declared last and so destroyed first, while the runtime, states and configuration above still
  // exist. A WindowPtr held elsewhere keeps its window alive but does not extend the life of the
  // core that window refers to.
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;
};

// Runs f, containing any exception so none unwinds through GTK's C frames.
void contained(const char* what, const std::function<void()>& f);

}  // namespace halvenor::shell::gtk
