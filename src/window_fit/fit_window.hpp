#pragma once
// Sizing the "main" window to the height its page asks for, inside its monitor's work area.
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace halvenor::window_fit {

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// What fitting needs of a window. Positions and sizes are physical pixels unless named
// logical. The shell's window provides it; tests provide a recording stand-in.
class FitTarget {
 public:
  virtual ~FitTarget() = default;
  virtual std::string label() const = 0;
  virtual util::Result<double> scale_factor() = 0;
  // The work area of the window's current monitor; nullopt when it is on no monitor.
  virtual util::Result<std::optional<Rect>> monitor_work_area() = 0;
  virtual util::Result<Point> outer_position() = 0;
  virtual util::Result<Size> outer_size() = 0;
  virtual util::Result<Size> inner_size() = 0;
  virtual util::Status move_to(Point physical) = 0;
  virtual util::Status set_inner_size_logical(double width, double height) = 0;
};

// Width 580, height clamped to 160..720 logical pixels, then kept inside the work area by
// moving the window up and, when that is not enough, shrinking it.
util::Status fit_window(FitTarget& window, double height);

}  // namespace halvenor::window_fit
