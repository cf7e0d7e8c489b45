#pragma once
// A window of the shell as the console's code sees it. Every method runs on the main
// thread (post a job from other threads); a window that is gone answers with kWindowGone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/window_config.hpp"
#include "util/result.hpp"

namespace halvenor::shell {

inline constexpr const char* kWindowGone = "The window is gone.";
inline constexpr const char* kNotMainThread = "Window operations must run on the main thread.";

struct PhysicalPosition { std::int32_t x = 0; std::int32_t y = 0; };
struct PhysicalSize { std::uint32_t width = 0; std::uint32_t height = 0; };
struct LogicalSize { double width = 0; double height = 0; };
// A monitor's work area (what panels and docks leave free), physical pixels.
struct Monitor {
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual const WindowConfig& config() const = 0;

  virtual util::Status show() = 0;
  virtual util::Status hide() = 0;
  virtual util::Status unminimize() = 0;
  virtual util::Status set_focus() = 0;
  virtual util::Result<bool> is_visible() = 0;

  // Runs a script in the page (fire and forget; the page's errors are not reported).
  virtual util::Status eval(const std::string& script) = 0;

  virtual util::Result<double> scale_factor() = 0;
  virtual util::Result<std::optional<Monitor>> current_monitor() = 0;
  virtual util::Result<PhysicalPosition> outer_position() = 0;
  virtual util::Result<PhysicalSize> outer_size() = 0;
  virtual util::Result<PhysicalSize> inner_size() = 0;
  virtual util::Status set_outer_position(PhysicalPosition position) = 0;
  virtual util::Status set_inner_size(LogicalSize size) = 0;

  // Asks the window to close: the window-event handler sees CloseRequested and may prevent it.
  virtual util::Status close() = 0;
  // Destroys the window without asking.
  virtual util::Status destroy() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized, ScaleFactorChanged };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to keep the window open.
  bool prevent_close = false;
};

}  // namespace halvenor::shell
