#include "window_fit/fit_window.hpp"

#include <cmath>

#include "window_fit/fit_plan.hpp"

namespace halvenor::window_fit {

namespace {
constexpr const char* kMainLabel = "main";
}

util::Status fit_window(FitTarget& window, double height) {
  if (window.label() != kMainLabel) return util::fail(kUnknownWindow);
  auto target = target_height(height);
  if (!target) return target.failure();

  // Every question is asked even when an earlier one failed: a window that cannot say
  // where it is still gets its size.
  auto scale = window.scale_factor();
  auto monitor = window.monitor_work_area();
  auto position = window.outer_position();
  auto outer = window.outer_size();
  auto inner = window.inner_size();

  std::optional<Geometry> geometry;
  if (scale && monitor && position && outer && inner && monitor->has_value() &&
      std::isfinite(*scale) && *scale > 0.0) {
    const Rect& work = **monitor;
    geometry = Geometry{*scale, work.y, work.height, position->y, outer->height, inner->height};
  }

  const Plan p = plan(*target, geometry);
  if (p.move_to_y) {
    if (!window.move_to(Point{position->x, *p.move_to_y})) return util::fail(kCannotMove);
  }
  if (!window.set_inner_size_logical(kWidth, p.height)) return util::fail(kCannotResize);
  return {};
}

}  // namespace halvenor::window_fit
