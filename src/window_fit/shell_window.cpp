/*
 * Adapts a shell window to the FitTarget interface, so the fitting logic never touches shell
 * types. Queries convert the shell's answers into this module's structs and pass failures on
 * unchanged; the two setters convert the other way and return the shell's own status.
 */
#include "window_fit/shell_window.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace halvenor::window_fit {

namespace {
std::int32_t to_i32(std::int64_t v) {
  // Saturates because a plain cast would change an out-of-range value: 3000000000 becomes
  // 2147483647.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

std::string ShellFitTarget::label() const { return window_.label(); }

util::Result<double> ShellFitTarget::scale_factor() { return window_.scale_factor(); }

util::Result<std::optional<Rect>> ShellFitTarget::monitor_work_area() {
  auto monitor = window_.current_monitor();
  if (!monitor) return monitor.failure();
  // Being on no monitor is a success holding an empty optional, not a failure; fit_window plans
  // without geometry in both cases.
  if (!monitor->has_value()) return std::optional<Rect>();
  const shell::Monitor& m = **monitor;
  return std::optional<Rect>(Rect{m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height});
}

util::Result<Point> ShellFitTarget::outer_position() {
  auto p = window_.outer_position();
  if (!p) return p.failure();
  return Point{p->x, p->y};
}

util::Result<Size> ShellFitTarget::outer_size() {
  auto s = window_.outer_size();
  if (!s) return s.failure();
  return Size{s->width, s->height};
}

util::Result<Size> ShellFitTarget::inner_size() {
  auto s = window_.inner_size();
  if (!s) return s.failure();
  return Size{s->width, s->height};
}

util::Status ShellFitTarget::move_to(Point physical) {
  return window_.set_outer_position(shell::PhysicalPosition{to_i32(physical.x), to_i32(physical.y)});
}

util::Status ShellFitTarget::set_inner_size_logical(double width, double height) {
  // No scaling here: plan has already divided the height by the scale.
  return window_.set_inner_size(shell::LogicalSize{width, height});
}

util::Status fit_shell_window(shell::Window& window, double height) {
  // The adapter only refers to the window and lives for this one call.
  ShellFitTarget target(window);
  return fit_window(target, height);
}

}  // namespace halvenor::window_fit
