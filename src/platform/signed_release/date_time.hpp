#pragma once
// RFC 3339 date-times ("2026-11-12T08:46:34+00:00", "2026-11-12T10:46:34.0+02:00"), read as the
// instant they denote. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::platform::updater::native::release {

struct Instant {
  std::int64_t unix_seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z, negative before
  // The digits of the fraction of a second without trailing zeros ("" for a whole second).
  // A leap second (":60") is read as the last instant of the second before it.
  std::string fraction;

  bool whole_second() const { return fraction.empty(); }
  friend bool operator==(const Instant&, const Instant&) = default;
};

// The instant of an RFC 3339 date-time: "YYYY-MM-DD", "T" (or "t"), "hh:mm:ss", an optional
// "." and digits, then "Z" (or "z") or an offset "+hh:mm" / "-hh:mm". Month, day, hour, minute
// and offset must be real; the second may be 60.
std::optional<Instant> parse_date_time(std::string_view text);

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace halvenor::platform::updater::native::release
