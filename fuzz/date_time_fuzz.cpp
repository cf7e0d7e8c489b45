// RFC 3339 date-times as the release manifest and the build identity carry them. An accepted
// text denotes one instant: written back in the plain UTC form ("...Z", the fraction kept) it
// reads as the same instant, and reading it twice gives the same answer.
#include <cstdio>

#include "fuzz_support.hpp"
#include "platform/signed_release/date_time.hpp"

using namespace halvenor::platform::updater::native::release;
using halvenor::fuzz::require;

namespace {

// The civil date of a day count from 1970-01-01 (the inverse of days_from_civil).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(days - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string utc_text(const Instant& instant) {
  const std::int64_t seconds = instant.unix_seconds;
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86'399) / 86'400;
  const std::int64_t of_day = seconds - days * 86'400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month,
                day, static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                static_cast<long long>(of_day % 60));
  std::string text = buffer;
  if (!instant.fraction.empty()) text += "." + instant.fraction;
  return text + "Z";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = halvenor::fuzz::text_of(data, size);
  const std::optional<Instant> instant = parse_date_time(input);
  require(parse_date_time(input) == instant);
  if (!instant) return 0;

  require(instant->fraction.find_first_not_of("0123456789") == std::string::npos);
  require(instant->fraction.empty() || instant->fraction.back() != '0');
  // An offset moves the year at most one either way, so the UTC form of a four-digit year
  // has four digits unless it crossed 0000 or 9999.
  const std::string utc = utc_text(*instant);
  if (utc.size() >= 4 && utc[0] != '-' && utc.find('-') == 4) {
    const std::optional<Instant> again = parse_date_time(utc);
    require(again && *again == *instant);
  }
  return 0;
}
