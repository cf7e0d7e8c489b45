/*
 * Raises the generation with a lock-free retry loop, so concurrent callers each get a different
 * value.
 */
#include "sensor/enrollment_previews.hpp"

#include <limits>

namespace halvenor::sensor {

util::Result<std::uint64_t> EnrollmentPreviews::invalidate() {
  std::uint64_t seen = generation_.load(std::memory_order_acquire);
  for (;;) {
    if (seen == std::numeric_limits<std::uint64_t>::max()) {
      return util::fail("Restart the app to preview another enrollment link.");
    }
    // A failed exchange reloads `seen`, so the limit is tested again before each retry.
    if (generation_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      return seen + 1;
    }
  }
}

}  // namespace halvenor::sensor
