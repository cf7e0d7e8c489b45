/*
 * Runs the shell's windows, page calls and application lifetime on GTK and WebKitGTK.
 * Builder::build initialises GTK, makes the core and its web context, then sets up plugins; run
 * enters the main loop, where ready opens the start windows, calls the setup hook and reports
 * Ready. Signals reach static callbacks that recover their GtkShellWindow from the user-data
 * pointer and hand the event to GtkCore. Window work belongs to the thread that constructed the
 * core; other threads reach it through the job queue under jobs_mutex_. The loop ends on an exit
 * request or the last window's closing, and run then tears everything down.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/page_library.hpp"
#include "shell/policy.hpp"
#include "shell/runtime.hpp"
#include "shell/serving.hpp"

namespace halvenor::shell::gtk {

namespace {

// Opens the messages of both start-up failures; for a failing hook the next constant follows it,
// giving "Failed to setup app: error encountered during setup hook: " and then the hook's own
// error.
inline constexpr const char* kSetupFailed = "Failed to setup app: ";
inline constexpr const char* kSetupHookFailed = "error encountered during setup hook: ";
inline constexpr const char* kNoDisplay = "Failed to initialize GTK: cannot open the display";
// The exit code run returns when a start window cannot be created or the setup hook fails.
inline constexpr int kSetupFailureStatus = 101;

// The closing slash matters to the navigation check: without it, an address whose host merely
// begins with the origin's text would match as well.
std::string origin_prefix() { return std::string(kAssetOrigin) + "/"; }

// A string shorter than the prefix is compared whole and so is unequal; substr from position 0
// cannot throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// How many UTF-16 units the engine's own UTF-8 stands for: one per character, two for a
// character outside the first plane (a four-byte sequence).
std::size_t utf16_units(std::string_view utf8) {
  // For the bytes F0 9F 98 80 the first adds two and the three continuation bytes add nothing,
  // giving 2; C3 A9 gives 1, and plain ASCII gives one for each byte.
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a character starts here
    if (c >= 0xF0) ++units;           // and needs a surrogate pair
  }
  return units;
}

// The call's text whole, or nothing when some of it would not come through. The engine's
// conversion ends at the first unpaired surrogate and still succeeds, handing back the text
// before it as if that were all: the call's own length (in UTF-16 units, as the engine counts)
// shows whether anything was left behind. A C string would likewise end at a NUL, so the
// bytes are taken with their length.
std::string whole_call_text(JSCValue* call) {
  // An empty result covers a failed conversion, a cut text and a call that really is empty; the
  // caller cannot tell them apart.
  std::string body;
  GBytes* text = jsc_value_to_string_as_bytes(call);
  if (!text) return body;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
  if (data) body.assign(data, size);
  g_bytes_unref(text);
  JSCValue* length = jsc_value_object_get_property(call, "length");
  // With "ab", a lone surrogate and "cd", length says 5 but the bytes hold only "ab", which is 2
  // units, so the text is dropped.
  const bool whole = length && jsc_value_is_number(length) &&
                     jsc_value_to_double(length) == static_cast<double>(utf16_units(body));
  if (length) g_object_unref(length);
  if (!whole) body.clear();
  return body;
}

}  // namespace

// Keeps exceptions from unwinding through the C frames of GLib and GTK that call into this code.
// It returns nothing, so a caller that must know about a failure sets a flag as the last step of
// its own function, as setup_plugins and ready do.
void contained(const char* what, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    // describe_exception gets the exception through current_exception, which is only set while
    // this handler is running.
    std::fprintf(stderr, "halvenor: %s failed: %s\n", what, detail::describe_exception(std::current_exception()).c_str());
  }
}

// ---------------------------------------------------------------- windows

GtkShellWindow::GtkShellWindow(GtkCore& core, WindowConfig config) : core_(core), config_(std::move(config)) {}

// Handlers are disconnected before the widget is destroyed; otherwise the "destroy" signal would
// run on_destroy and report to the core an object already being destructed. A window that GTK
// destroyed earlier has window_ null and needs nothing here.
GtkShellWindow::~GtkShellWindow() {
  if (window_) {
    GtkWidget* w = window_;
    forget();
    gtk_widget_destroy(w);
  }
}

// Cuts the ties between the GTK objects and this one, after which usable fails and view is null.
// Each pointer is tested and then nulled, so a second call does nothing. Only content_ is
// unreferenced, being the one reference held here; the view belongs to its container and the
// window to GTK.
void GtkShellWindow::forget() {
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kMessageHandlerName, kBridgeWorld);
    g_object_unref(content_);
    content_ = nullptr;
  }
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  view_ = nullptr;
  window_ = nullptr;
}

// Builds from the inside out: the content manager with its scripts and message handler, the view
// that uses it, then the window around the view. The core's web context must exist by now. Loading
// starts only after the signals are connected, so the first document already passes through the
// policy and load callbacks.
util::Status GtkShellWindow::build() {
  content_ = webkit_user_content_manager_new();
  // Only the top-level document gets the library and the bridge; a frame (which the policy
  // refuses anyway) gets neither, and the handler itself lives only in the bridge's world.
  std::string library(page_library_script());
  WebKitUserScript* script = webkit_user_script_new(library.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  // The manager keeps its own reference to the script, so the one from the constructor is given up
  // here.
  webkit_user_script_unref(script);
  std::string bridge(page_bridge_script());
  script = webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The handler's name is the signal's detail, so only messages for that handler arrive.
  // Connecting comes before registering, so that no message can arrive while nobody is listening.
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandlerName,
                                                                             kBridgeWorld)) {
    return util::fail("cannot register the page's message handler");
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_.web_context(),
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A document brought back from the page cache returns with its frames but without a load
  // the command gate could see; every document the view shows is loaded afresh instead.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  // A window the user may not resize stays resizable for GTK and is pinned by equal
  // minimum and maximum sizes instead: GTK sizes a non-resizable window to its content's
  // natural size, which for a web view never drops below the current viewport, so such a
  // window could grow but never shrink again.
  gtk_window_set_decorated(GTK_WINDOW(window_), config_.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window_), config_.closable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config_.focus);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
  int width = static_cast<int>(std::lround(config_.width));
  int height = static_cast<int>(std::lround(config_.height));
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  // The pin uses the same rounded numbers as the default size; were they to differ, the equal
  // minimum and maximum would override the default.
  if (!config_.resizable) pin_size(width, height);
  const RgbaIcon& icon = core_.config().window_icon;
  if (icon.pixels && icon.width > 0 && icon.height > 0) {
    // GdkPixbuf uses the pixels in place and gets no function to free them, so the configured icon
    // data must outlive the pixbuf GTK keeps. The layout is four bytes a pixel without row
    // padding: a 32-pixel-wide icon has rows of 128 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (config_.drag_drop) {
    // Dropped files would navigate the page away; the shell takes them and does nothing.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  std::string uri = origin_prefix() + config_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  // The view is shown either way, so a window configured as hidden needs only show() later to
  // appear with its page.
  if (config_.visible) gtk_widget_show(window_);
  return {};
}

// The guard the public window operations begin with. The thread is checked first because window_
// is changed on the main thread and must not even be read from another. The second test catches a
// window that has been destroyed while somebody still holds a pointer to it.
util::Status GtkShellWindow::usable() const {
  if (!core_.is_main_thread()) return util::fail(kNotMainThread);
  if (!window_) return util::fail(kWindowGone);
  return {};
}

util::Status GtkShellWindow::show() {
  if (auto u = usable(); !u) return u;
  gtk_widget_show(window_);
  return {};
}

util::Status GtkShellWindow::hide() {
  if (auto u = usable(); !u) return u;
  gtk_widget_hide(window_);
  return {};
}

util::Status GtkShellWindow::unminimize() {
  if (auto u = usable(); !u) return u;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

util::Status GtkShellWindow::set_focus() {
  if (auto u = usable(); !u) return u;
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

// Reports the widget's own visible flag, so a minimised or fully covered window still counts as
// visible.
util::Result<bool> GtkShellWindow::is_visible() {
  if (auto u = usable(); !u) return u.failure();
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

// Success means only that the script was handed to the view. No completion callback is passed, so
// neither its result nor an error it throws comes back.
util::Status GtkShellWindow::eval(const std::string& script) {
  if (auto u = usable(); !u) return u;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

util::Result<double> GtkShellWindow::scale_factor() {
  if (auto u = usable(); !u) return u.failure();
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

// Two kinds of absence are kept apart: a window not yet realised has no GdkWindow and is a
// failure, while a display that names no monitor gives success with an empty value.
util::Result<std::optional<Monitor>> GtkShellWindow::current_monitor() {
  if (auto u = usable(); !u) return u.failure();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return util::fail("The window is not on screen.");
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
  if (!monitor) return std::optional<Monitor>();
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor m;
  // GDK reports the work area in logical pixels, and callers get physical ones: at scale 2 an area
  // 1920 by 1040 starting at x 1920 becomes 3840 by 2080 starting at 3840.
  m.work_position = {area.x * scale, area.y * scale};
  m.work_size = {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)};
  m.scale_factor = scale;
  return std::optional<Monitor>(m);
}

// Measures the frame, including the window manager's decorations, and converts it to physical
// pixels. It needs a realised window, as outer_size does; inner_size asks GTK instead and so does
// not.
util::Result<PhysicalPosition> GtkShellWindow::outer_position() {
  if (auto u = usable(); !u) return u.failure();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return util::fail("The window is not on screen.");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalPosition{frame.x * scale, frame.y * scale};
}

util::Result<PhysicalSize> GtkShellWindow::outer_size() {
  if (auto u = usable(); !u) return u.failure();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return util::fail("The window is not on screen.");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
}

// The size without the window manager's frame, scaled to physical pixels. set_inner_size takes
// logical pixels, so a value read here must be divided by the scale factor before it is passed
// back.
util::Result<PhysicalSize> GtkShellWindow::inner_size() {
  if (auto u = usable(); !u) return u.failure();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

util::Status GtkShellWindow::set_outer_position(PhysicalPosition position) {
  if (auto u = usable(); !u) return u;
  int scale = gtk_widget_get_scale_factor(window_);
  // The reverse of outer_position, with integer division that drops the remainder toward zero: at
  // scale 2 an x of 301 becomes 150, which reads back as 300.
  gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
  return {};
}

util::Status GtkShellWindow::set_inner_size(LogicalSize size) {
  if (auto u = usable(); !u) return u;
  // NaN and infinities are refused before lround, whose result for them is unspecified, and sizes
  // under one pixel are refused because GTK requires a positive width and height.
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 || size.height < 1) {
    return util::fail("The window size is not valid.");
  }
  int width = static_cast<int>(std::lround(size.width));
  int height = static_cast<int>(std::lround(size.height));
  // The pin has to move along with the request, or GTK would hold the window to the old minimum
  // and maximum.
  if (!config_.resizable) pin_size(width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

// Sets the minimum and maximum to the same size, which fixes the window for the user while the
// program can still change it by pinning anew.
void GtkShellWindow::pin_size(int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Asks for closing as the user's close button does: "delete-event" follows from the main loop, and
// the window-event handler may refuse it. destroy() skips that question.
util::Status GtkShellWindow::close() {
  if (auto u = usable(); !u) return u;
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

util::Status GtkShellWindow::destroy() {
  if (auto u = usable(); !u) return u;
  gtk_widget_destroy(window_);
  return {};
}

// The handler writes its answer into the event, which is passed by reference and read back
// afterwards. TRUE stops GTK here and keeps the window; FALSE lets GTK destroy it, which leads to
// on_destroy.
gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  WindowEvent event{WindowEventKind::CloseRequested};
  w->core_.window_event(*w, event);
  return event.prevent_close ? TRUE : FALSE;
}

// Reached when GTK destroys the window, whether after a close or through destroy(). The pointers
// are cleared first, so that by the time the core tells its handler, operations on this window
// fail cleanly instead of touching a dying widget.
void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  w->forget();
  w->core_.window_destroyed(*w);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  WindowEvent event{WindowEventKind::Focused};
  w->core_.window_event(*w, event);
  // FALSE lets GTK's own focus handling run as well.
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  WindowEvent event{WindowEventKind::Unfocused};
  w->core_.window_event(*w, event);
  return FALSE;
}

// GTK sends one event for moves and resizes alike, so the last geometry tells which happened: a
// change of x alone raises Moved, a change of both position and size raises Moved and then
// Resized, and a repeat raises nothing. The new values are stored before the handler runs, so an
// event it causes is compared with current numbers. A handler that destroys the window leaves this
// object valid for now, since window_destroyed delays its release.
gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEvent* e, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  const GdkEventConfigure& c = e->configure;
  if (c.x != w->last_x_ || c.y != w->last_y_) {
    w->last_x_ = c.x;
    w->last_y_ = c.y;
    WindowEvent event{WindowEventKind::Moved};
    w->core_.window_event(*w, event);
  }
  if (c.width != w->last_w_ || c.height != w->last_h_) {
    w->last_w_ = c.width;
    w->last_h_ = c.height;
    WindowEvent event{WindowEventKind::Resized};
    w->core_.window_event(*w, event);
  }
  return FALSE;
}

// TRUE means the decision has been made here, FALSE leaves it to WebKit's default. Requests for a
// new window are always ignored, navigations must stay under the asset origin, and responses are
// also where subframes are noticed.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    WebKitResponsePolicyDecision* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The engine asks about every document a frame is to show before any of its script can
    // run, wherever the page keeps that frame (a shadow root included) and however briefly.
    // From here on the command gate refuses the current document's calls.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) w->subframe_loaded_ = true;
    // A file the view cannot show would otherwise be saved to the user's downloads.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Applies to navigations in frames as well as in the top document; a request without an
    // address is refused too.
    if (!uri || !starts_with(uri, origin_prefix())) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A committed main-frame load is a new top-level document: the old one, its frames and its
  // timers are gone, and the page's messages sent before it arrived before this event.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(self)->subframe_loaded_ = false;
}

// Returning null gives WebKit no view for a page-opened window, so none appears.
GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  w->core_.page_call(*w, value, reply);
  // TRUE tells WebKit the reply is taken care of, even though it may be sent long after this
  // returns; page_call holds a reference for that.
  return TRUE;
}

// ---------------------------------------------------------------- the application

GtkCore::GtkCore(AppConfig config, std::shared_ptr<StateRegistry> states, Handlers handlers,
                 WindowEventHandler window_events, SetupHook setup)
    : config_(std::move(config)),
      states_(std::move(states)),
      handlers_(std::move(handlers)),
      window_events_(std::move(window_events)),
      setup_(std::move(setup)),
      paths_(config_.identifier, process_env()),
      main_thread_(std::this_thread::get_id()) {}

GtkCore::~GtkCore() {
  if (web_context_) g_object_unref(web_context_);
}

namespace {
// Adapts WebKit's C callback to the core, which it receives as a plain pointer that keeps nothing
// alive.
void serve_request(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkCore*>(self)->serve(request); }
}  // namespace

// Prepares the context that the windows' views share, so it must run before the first window is
// built. The persistent store needs both the data and the cache directory; when either is missing,
// storage is kept in memory only.
util::Status GtkCore::init_web_context() {
  auto data = paths_.data_dir();
  auto cache = paths_.cache_dir();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data && cache) {
    // A persistent store: the page's local storage survives a relaunch.
    std::string data_dir = (*data / "webview").string();
    std::string cache_dir = (*cache / "webview").string();
    manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                              cache_dir.c_str(), nullptr);
  } else {
    // Without a home for it the page still runs, forgetting its storage at exit; whether the
    // console can start without its directories is the console's own decision.
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, serve_request, this, nullptr);
  // The page saves nothing to disk: a download it starts (a link with a download attribute)
  // is cancelled at once.
  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                   nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure and CORS-enabled: module scripts, crypto.randomUUID and storage need both.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  // The window has no theme of its own: it follows the desktop's light or dark setting.
  colour_scheme_ = ColourSchemeWatch::start();
  return {};
}

// Runs the plugins' setup in list order before the loop starts, when no start window exists yet.
// The first failure ends it, and plugins already set up are not undone. It needs shared_from_this,
// so it cannot be part of the constructor.
util::Status GtkCore::setup_plugins() {
  App app(shared_from_this());
  for (const auto& plugin : handlers_.plugins) {
    if (!plugin.setup) continue;
    util::Status status;
    // Stays true unless the setup returns normally, which is how an exception swallowed by
    // contained is told from a returned status.
    bool threw = true;
    contained("plugin setup", [&] {
      status = plugin.setup(app);
      threw = false;
    });
    if (threw) return util::fail("plugin " + plugin.name + " failed during its setup");
    if (!status) return status;
  }
  return {};
}

// Queues a job for the main thread and may be called from other threads. One idle source serves a
// whole batch: of three jobs posted before the loop turns, the first sets wake_pending_ and adds
// the source, and the others are only appended. After the end it returns false and the job is not
// kept.
bool GtkCore::enqueue(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(jobs_mutex_);
    if (ended_) return false;
    jobs_.push_back(std::move(job));
    if (!wake_pending_) wake = wake_pending_ = true;
  }
  if (wake) {
    // The idle source owns a shared pointer, so the core stays alive until the source is removed;
    // the destroy function then frees it.
    auto* keep = new std::shared_ptr<GtkCore>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, on_jobs, keep, [](gpointer p) { delete static_cast<std::shared_ptr<GtkCore>*>(p); });
  }
  return true;
}

gboolean GtkCore::on_jobs(gpointer data) {
  (*static_cast<std::shared_ptr<GtkCore>*>(data))->drain_jobs();
  return G_SOURCE_REMOVE;
}

// Takes the whole queue under the lock and runs it without, so a job may enqueue another without
// deadlock. Clearing wake_pending_ in the same locked step means a job added after the swap gets a
// wake of its own and runs in a later turn.
void GtkCore::drain_jobs() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(jobs_mutex_);
    batch.swap(jobs_);
    wake_pending_ = false;
  }
  for (auto& job : batch) {
    if (ended_) break;
    contained("main-thread job", job);
  }
}

// The first request wins: after request_exit(3) a later request_exit(0) changes nothing. Calls
// from other threads are posted to the main thread and decided there.
void GtkCore::request_exit(int code) {
  if (!is_main_thread()) {
    auto self = shared_from_this();
    enqueue([self, code] { self->request_exit(code); });
    return;
  }
  if (exit_requested_ || ended_) return;
  // Set before the event goes out, so a handler that asks for exit again returns at once instead
  // of recursing.
  exit_requested_ = true;
  exit_code_ = code;
  emit(RunEvent{RunEventKind::ExitRequested, code});
  // Before run has started there is no loop to quit; run then sees exit_requested_ and skips the
  // loop.
  if (loop_running_) gtk_main_quit();
}

// The way out for failed start-up: it sets the code even if an exit was already requested, and
// sends no ExitRequested event.
void GtkCore::quit_with(int code) {
  exit_requested_ = true;
  exit_code_ = code;
  if (loop_running_) gtk_main_quit();
}

// Gives null off the main thread, because windows_ has no lock. A window whose view is gone is
// passed over even if it is still in the list.
WindowPtr GtkCore::window(std::string_view label) {
  if (!is_main_thread()) return nullptr;
  for (auto& w : windows_) {
    if (w->label() == label && w->view()) return w;
  }
  return nullptr;
}

std::vector<WindowPtr> GtkCore::windows() {
  std::vector<WindowPtr> out;
  if (!is_main_thread()) return out;
  for (auto& w : windows_) {
    if (w->view()) out.push_back(w);
  }
  return out;
}

// Labels are unique among live windows. The window joins windows_ only once it is fully built, so
// a failed build leaves the list as it was. It holds a plain reference to this core, which must
// therefore outlive it.
util::Result<WindowPtr> GtkCore::create_window(const WindowConfig& config) {
  if (!is_main_thread()) return util::fail(kNotMainThread);
  if (ended_) return util::fail("The application is shutting down.");
  if (window(config.label)) return util::fail("a window with label `" + config.label + "` already exists");
  auto w = std::make_shared<GtkShellWindow>(*this, config);
  if (auto built = w->build(); !built) return built.failure();
  windows_.push_back(w);
  return WindowPtr(w);
}

// The channel holds the core weakly and the window only by label, so a long task keeps neither
// alive. The label is looked up at delivery time: a message for a window closed meanwhile is
// dropped, and a new window under the same label would receive it.
ProgressChannel GtkCore::open_channel(const std::string& window_label, std::uint64_t id) {
  std::weak_ptr<GtkCore> weak = weak_from_this();
  return ProgressChannel(id, [weak, window_label, id](std::uint64_t index, std::optional<nlohmann::json> message) {
    auto self = weak.lock();
    if (!self) return;
    std::string script = channel_delivery_script(id, index, message);
    App(self).post([weak, window_label, script] {
      auto core = weak.lock();
      if (!core) return;
      if (auto w = core->window(window_label)) (void)w->eval(script);
    });
  });
}

// Passes the event by reference so the handler can answer in it; on_delete reads prevent_close
// that way. An exception ends the handler, but not the signal.
void GtkCore::window_event(GtkShellWindow& window, WindowEvent& event) {
  if (!window_events_) return;
  contained("window-event handler", [&] { window_events_(App(shared_from_this()), window, event); });
}

// Takes the window off the list before sending Destroyed, so the handler already sees the
// remaining ones. The list is tested for emptiness only after the handler has run: one that opens
// a replacement window keeps the application going.
void GtkCore::window_destroyed(GtkShellWindow& window) {
  std::shared_ptr<GtkShellWindow> keep;
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == &window) {
      keep = *it;
      windows_.erase(it);
      break;
    }
  }
  WindowEvent event{WindowEventKind::Destroyed};
  window_event(window, event);
  // The last window closing ends the loop, as for any other exit.
  if (windows_.empty() && !ended_) request_exit(0);
  // Released from an idle so the window object outlives the signal emission.
  if (keep) {
    auto* hold = new std::shared_ptr<GtkShellWindow>(std::move(keep));
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) { return G_SOURCE_REMOVE; }, hold,
                    [](gpointer p) { delete static_cast<std::shared_ptr<GtkShellWindow>*>(p); });
  }
}

void GtkCore::page_call(GtkShellWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // {"call": <the library's text>, "frames": <frames the document held>} from the bridge;
  // anything else is left empty and refused as malformed.
  std::string body;
  std::size_t frames = 0;
  if (jsc_value_is_object(value)) {
    JSCValue* call = jsc_value_object_get_property(value, "call");
    JSCValue* count = jsc_value_object_get_property(value, "frames");
    if (jsc_value_is_string(call) && jsc_value_is_number(count)) {
      // A text cut short could end where a whole call does and pass, with whatever followed
      // it unread: only the whole text is weighed, and a text that cannot be had whole is
      // refused as malformed.
      body = whole_call_text(call);
      // Not exactly zero (NaN included) counts as framed.
      frames = jsc_value_to_double(count) == 0.0 ? 0 : 1;
    }
    g_object_unref(call);
    g_object_unref(count);
  }
  // The address comes from the view, not from the message, so the page has no say in it; it is
  // empty once the view is gone.
  const char* page = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  std::string page_uri = page ? page : "";
  // The reply and the script context must outlast this signal, since the answer may come later and
  // from another thread. Both references are released together in the posted answer.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  std::weak_ptr<GtkCore> weak = weak_from_this();
  Responder responder([weak, reply, js](Reply r) {
    // Encoding happens on whichever thread responds; only the work on script values waits for the
    // posted job.
    std::string text = encode_reply(r);
    auto answer = [reply, js, text] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    auto self = weak.lock();
    // After the loop has ended the page is going away with the process: nothing to answer.
    if (!self) return;
    App(self).post(answer);
  });
  // The subframe mark is read now, for the document that made the call, and handed over by value,
  // so a later load does not change what this call is judged by.
  dispatch_page_call(App(shared_from_this()), handlers_, config_.allow_list,
                     Caller{page_uri, frames, window.subframe_loaded()}, window.label(), body, std::move(responder));
}

void GtkCore::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse answer =
      answer_asset_request(config_.assets, config_.content_security_policy, uri ? uri : "", path ? path : "");
  // WebKit takes the bare type here, while the header below keeps its parameters: "text/html;
  // charset=utf-8" becomes "text/html". Without a semicolon find gives npos and the whole text
  // stays.
  std::string mime = answer.content_type.substr(0, answer.content_type.find(';'));

  // The body is copied into the GBytes, so the stream does not depend on answer, which ends with
  // this function.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, answer.status == kStatusOk ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  if (answer.policy) soup_message_headers_append(headers, "Content-Security-Policy", answer.policy->c_str());
  // The response takes ownership of the headers, which is why they are missing from the releases
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Plugins hear of an event first, in list order, then the callback given to run. Each is contained
// separately, so one that throws does not keep the event from the next. An exit requested during
// plugin setup reaches the plugins alone, as on_event_ is not set until run.
void GtkCore::emit(const RunEvent& event) {
  App app(shared_from_this());
  for (const auto& plugin : handlers_.plugins) {
    if (plugin.on_event) contained("plugin event", [&] { plugin.on_event(app, event); });
  }
  if (on_event_) contained("run-event callback", [&] { on_event_(app, event); });
}

gboolean GtkCore::on_ready(gpointer data) {
  (*static_cast<std::shared_ptr<GtkCore>*>(data))->ready();
  return G_SOURCE_REMOVE;
}

// The part of start-up that needs a running loop. Start windows come before the setup hook, so the
// hook can look them up by label. Any failure prints its reason and quits with the failure status,
// without a Ready event; windows already opened are left for run to destroy.
void GtkCore::ready() {
  for (const auto& config : config_.windows) {
    if (!config.create_at_start) continue;
    auto created = create_window(config);
    if (!created) {
      std::fprintf(stderr, "%s%s\n", kSetupFailed, created.error().c_str());
      quit_with(kSetupFailureStatus);
      return;
    }
  }
  if (setup_) {
    util::Status status;
    bool threw = true;
    contained("setup hook", [&] {
      status = setup_(App(shared_from_this()));
      threw = false;
    });
    if (threw) status = util::fail("the setup hook ended abnormally");
    if (!status) {
      std::fprintf(stderr, "%s%s%s\n", kSetupFailed, kSetupHookFailed, status.error().c_str());
      quit_with(kSetupFailureStatus);
      return;
    }
  }
  emit(RunEvent{RunEventKind::Ready, 0});
}

// Must be called on the thread that built the core. It returns the exit code after the teardown,
// whose order counts: the Exit event goes out while windows still exist, then the queue is closed,
// and only then are the windows destroyed. An exit requested beforehand skips the loop but not the
// teardown.
int GtkCore::run(RunEventCallback on_event) {
  on_event_ = std::move(on_event);
  if (!exit_requested_) {
    auto* keep = new std::shared_ptr<GtkCore>(shared_from_this());
    // Jobs queued during plugin setup use G_PRIORITY_DEFAULT, which GLib dispatches ahead of this
    // priority, so they run before the start windows are made.
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_ready, keep, [](gpointer p) { delete static_cast<std::shared_ptr<GtkCore>*>(p); });
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  // On the main thread, while nothing dispatches its answers any more.
  colour_scheme_.reset();
  emit(RunEvent{RunEventKind::Exit, exit_code_});
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_mutex_);
    // Set under the same lock that enqueue takes, so a job is either in the queue being dropped or
    // refused. It also stops window_destroyed from requesting another exit for the windows closed
    // below.
    ended_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock, because what a job captured may call back into enqueue from its
  // destructor, and that would deadlock.
  dropped.clear();
  // A copy, since each destroy leads back to window_destroyed, which erases from windows_ and
  // would invalidate the loop's iterator.
  auto remaining = windows_;
  for (auto& w : remaining) (void)w->destroy();
  windows_.clear();
  runtime_.shutdown();
  return exit_code_;
}

// ---------------------------------------------------------------- building

namespace {

// A thin owner that hides the core behind the Application interface. Handles made from it share
// the core, which can therefore outlive this object.
class GtkApplication : public Application {
 public:
  explicit GtkApplication(std::shared_ptr<GtkCore> core) : core_(std::move(core)) {}
  App handle() const override { return App(core_); }
  int run(RunEventCallback on_event) override { return core_->run(std::move(on_event)); }

 private:
  std::shared_ptr<GtkCore> core_;
};

}  // namespace

}  // namespace halvenor::shell::gtk

namespace halvenor::shell {

// Turns the builder's settings into an application, on the thread that must later call run, since
// the core records the constructing thread as its main one. The first recorded error is returned
// before GTK is touched. The web context comes before plugin setup, and windows wait for run.
util::Result<std::unique_ptr<Application>> Builder::build(AppConfig config) {
  if (!errors_.empty()) return util::fail(errors_.front());
  // gtk_init would end the process when there is no display; the checking form lets the caller
  // report it.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::string text = gtk::kNoDisplay;
    // With DISPLAY set to ":1" the message ends "cannot open the display :1."; unset or empty, it
    // ends "cannot open the display."
    if (display && *display) text += std::string(" ") + display;
    return util::fail(text + ".");
  }
  Handlers handlers{command_, plugins_};
  auto core = std::make_shared<gtk::GtkCore>(std::move(config), states_, std::move(handlers), window_event_, setup_);
  if (auto web = core->init_web_context(); !web) return web.failure();
  if (auto plugins = core->setup_plugins(); !plugins) return plugins.failure();
  return std::unique_ptr<Application>(std::make_unique<gtk::GtkApplication>(core));
}

}  // namespace halvenor::shell
