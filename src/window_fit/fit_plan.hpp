#pragma once
// The arithmetic of fitting the "main" window to its page: pure, no window involved.
#include <cstdint>
#include <optional>

#include "util/result.hpp"

namespace halvenor::window_fit {

inline constexpr double kWidth = 580.0;       // logical pixels, never changes
inline constexpr double kMinHeight = 160.0;   // logical pixels
inline constexpr double kMaxHeight = 720.0;   // logical pixels

inline constexpr const char* kUnknownWindow = "Unknown application window.";
inline constexpr const char* kInvalidHeight = "Invalid window height.";
inline constexpr const char* kCannotMove = "Cannot move the window.";
inline constexpr const char* kCannotResize = "Cannot resize the window.";

// What the window tells about itself. Positions and sizes are physical pixels; the work
// area is the part of the window's monitor that panels and docks leave free.
struct Geometry {
  double scale = 1.0;
  std::int64_t work_y = 0;
  std::int64_t work_height = 0;
  std::int64_t outer_y = 0;
  std::int64_t outer_height = 0;
  std::int64_t inner_height = 0;
};

struct Plan {
  // Set when the window's top edge must move to this y (physical pixels); x stays.
  std::optional<std::int32_t> move_to_y;
  // The inner height to set, logical pixels (width is always kWidth).
  double height = 0.0;
};

// The page's wanted height rounded up and clamped, or "Invalid window height." when it is
// not a finite number.
util::Result<double> target_height(double wanted);

// Where the window goes and how tall it becomes. Without geometry (a question failed, or
// the window is on no monitor) the window keeps its place and gets the target height.
Plan plan(double target, const std::optional<Geometry>& geometry);

}  // namespace halvenor::window_fit
