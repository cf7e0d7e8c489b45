#pragma once
// The enrollment preview generation: the page raises it to cancel an enrollment preview
// that is still running. Work started under one generation checks it and gives up with
// `kPreviewCancelled` once it has moved.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace halvenor::sensor {

inline constexpr std::string_view kPreviewCancelled = "The enrollment preview was cancelled.";

class EnrollmentPreviews {
 public:
  explicit EnrollmentPreviews(std::uint64_t start = 0) : generation_(start) {}
  EnrollmentPreviews(const EnrollmentPreviews&) = delete;
  EnrollmentPreviews& operator=(const EnrollmentPreviews&) = delete;

  // Raises the generation by one and gives the new value; refuses at the 64-bit maximum
  // (the counter never wraps, so an old preview can never match again).
  util::Result<std::uint64_t> invalidate();
  std::uint64_t current() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> generation_;
};

// A generation check: work started under `expected` is cancelled as soon as the generation
// is anything else. Without a generation the check always passes.
struct PreviewWatch {
  const EnrollmentPreviews* generation = nullptr;
  std::uint64_t expected = 0;
  bool cancelled() const { return generation != nullptr && generation->current() != expected; }
};

}  // namespace halvenor::sensor
