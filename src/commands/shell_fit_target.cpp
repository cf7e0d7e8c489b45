/*
 * Adapts a shell window to the interface the fitting code works with. Reads ask the window afresh
 * each time, hand its failures back unchanged and turn its answers into window_fit types, with
 * sizes widened to signed 64-bit. Writes go the other way, and a position is narrowed to 32 bits
 * only after a range check.
 */
#include "commands/shell_fit_target.hpp"

#include <cstdint>
#include <limits>

namespace halvenor::commands {

namespace {

window_fit::Size size_of(shell::PhysicalSize s) {
  return window_fit::Size{static_cast<std::int64_t>(s.width), static_cast<std::int64_t>(s.height)};
}

// Window positions are 32-bit in the shell; a plan outside that range cannot be applied.
bool fits_32_bits(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::string ShellFitTarget::label() const { return window_.label(); }

util::Result<double> ShellFitTarget::scale_factor() { return window_.scale_factor(); }

util::Result<std::optional<window_fit::Rect>> ShellFitTarget::monitor_work_area() {
  auto monitor = window_.current_monitor();
  if (!monitor) return monitor.failure();
  // No monitor is an answer, not a failure: the caller gets a success holding nothing and must
  // test for that separately.
  if (!monitor->has_value()) return std::optional<window_fit::Rect>();
  const shell::Monitor& m = **monitor;
  return std::optional<window_fit::Rect>(window_fit::Rect{m.work_position.x, m.work_position.y,
                                                          static_cast<std::int64_t>(m.work_size.width),
                                                          static_cast<std::int64_t>(m.work_size.height)});
}

util::Result<window_fit::Point> ShellFitTarget::outer_position() {
  auto p = window_.outer_position();
  if (!p) return p.failure();
  return window_fit::Point{p->x, p->y};
}

util::Result<window_fit::Size> ShellFitTarget::outer_size() {
  auto s = window_.outer_size();
  if (!s) return s.failure();
  return size_of(*s);
}

util::Result<window_fit::Size> ShellFitTarget::inner_size() {
  auto s = window_.inner_size();
  if (!s) return s.failure();
  return size_of(*s);
}

util::Status ShellFitTarget::move_to(window_fit::Point physical) {
  // Both coordinates are tested before either is cast. An x of 3,000,000,000 exceeds
  // 2,147,483,647, so the move fails here and the window stays where it was.
  if (!fits_32_bits(physical.x) || !fits_32_bits(physical.y)) return util::fail("The window position is out of range.");
  return window_.set_outer_position(
      shell::PhysicalPosition{static_cast<std::int32_t>(physical.x), static_cast<std::int32_t>(physical.y)});
}

// Takes logical pixels, while move_to takes physical ones: at a scale factor of 2, 1160 physical
// pixels are passed as 580.
util::Status ShellFitTarget::set_inner_size_logical(double width, double height) {
  return window_.set_inner_size(shell::LogicalSize{width, height});
}

}  // namespace halvenor::commands
