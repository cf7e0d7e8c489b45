/*
 * Turns a wanted height into a bounded one, then fits it into the work area. plan works in
 * physical pixels, moving the window up before its height is cut to the room left, and converts
 * the height back to logical pixels at the end.
 */
#include "window_fit/fit_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvenor::window_fit {

util::Result<double> target_height(double wanted) {
  // Must precede the clamp, which would turn infinity into kMaxHeight and let NaN through.
  if (!std::isfinite(wanted)) return util::fail(kInvalidHeight);
  return std::clamp(std::ceil(wanted), kMinHeight, kMaxHeight);
}

namespace {

std::int32_t round_to_i32(double y) {
  // Halves away from zero, then saturate: a monitor layout never gets near the limits,
  // but the cast must stay defined whatever the window reports.
  const double r = std::round(y);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace

Plan plan(double target, const std::optional<Geometry>& geometry) {
  if (!geometry) return Plan{std::nullopt, target};
  const Geometry& g = *geometry;
  const double top = static_cast<double>(g.work_y);
  const double bottom = static_cast<double>(g.work_y) + static_cast<double>(g.work_height);
  const double frame = std::max<double>(0.0, static_cast<double>(g.outer_height - g.inner_height));
  const double room = std::max(0.0, static_cast<double>(g.work_height) - frame);
  const double content = std::min(target * g.scale, room);
  // With a work area from 0 to 1000, a frame of 40 and content of 500, a window at 700 moves to
  // 460. The outer max keeps the top edge inside the area.
  const double y = std::max(top, std::min(static_cast<double>(g.outer_y), bottom - frame - content));

  Plan p;
  const std::int32_t rounded = round_to_i32(y);
  if (static_cast<std::int64_t>(rounded) != g.outer_y) p.move_to_y = rounded;
  // Divides by the scale, so it must not be zero; fit_window passes geometry only when it is
  // finite and positive.
  p.height = content / g.scale;
  return p;
}

}  // namespace halvenor::window_fit
