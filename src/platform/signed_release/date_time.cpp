/*
 * Turns a date-time text into whole seconds since 1970 plus the digits of its fraction. The
 * fixed-width part is read by position, then the optional fraction and the zone are walked
 * through, and the first broken rule ends the parse with no value. Only a checked date reaches the
 * day count, which is combined with the time of day and the zone offset.
 */
#include "platform/signed_release/date_time.hpp"

namespace halvenor::platform::updater::native::release {
namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table; the caller tests it first in the
// same condition.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so a leap day falls at the end: 1970-01-01 becomes year 1969,
  // era 4, year of era 369, day of year 306, and the sum 719468 cancels to 0.
  year -= month <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which belongs to era
  // -1, not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::optional<Instant> parse_date_time(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // Nineteen fixed characters and at least one for the zone, which keeps the indexing up to
  // text[19] in range.
  if (text.size() < 20) return std::nullopt;
  if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t at = 19;
  Instant instant;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    // Dropping trailing zeros makes equal instants compare equal: ".50" and ".5" both give "5",
    // and ".000" gives "".
    std::string_view fraction = text.substr(start, at - start);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    instant.fraction = std::string(fraction);
  }
  if (at >= text.size()) return std::nullopt;

  std::int64_t offset = 0;
  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') {
    if (at + 1 != text.size()) return std::nullopt;
  } else if (zone == '+' || zone == '-') {
    unsigned offset_hour, offset_minute;
    // The length test comes first, so text[at + 3] is read only when it exists.
    if (at + 6 != text.size() || !digits(text, at + 1, 2, offset_hour) || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return std::nullopt;
    }
    offset = (zone == '+' ? 1 : -1) * static_cast<std::int64_t>(offset_hour * 3600 + offset_minute * 60);
  } else {
    return std::nullopt;
  }

  if (second == 60) {
    // A leap second is held as the very end of the second before it.
    second = 59;
    // Replaces any fraction that was written, so ":60.2" and ":60.7" give the same instant.
    instant.fraction = "999999999";
  }
  // The offset is subtracted to reach UTC: 10:46:34+02:00 becomes 08:46:34.
  instant.unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return instant;
}

}  // namespace halvenor::platform::updater::native::release
