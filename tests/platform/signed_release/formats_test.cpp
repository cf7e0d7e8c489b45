// Strict Base64 and RFC 3339 date-times: the two formats every signed text passes through.
#include <gtest/gtest.h>

#include "platform/signed_release/base64.hpp"
#include "platform/signed_release/date_time.hpp"

namespace {

using namespace halvenor::platform::updater::native::release;

// Each byte string has exactly one accepted spelling. "QQ==" carries the bits 010000 010000, which
// are "A" and four unused zeros; "QR==" ends in 010001, so a lenient decoder would also read "A"
// from it. Empty text is valid and gives empty bytes, which is not the same as a refusal.
TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"QR==", std::nullopt},      // non-zero unused bits
      {"QUJ=", std::nullopt},      // non-zero unused bits
      {"QQ", std::nullopt},        // padding missing
      {"QQ=", std::nullopt},       // padding short
      {"QQ===", std::nullopt},     // padding long
      {"QQ==\n", std::nullopt},    // trailing newline
      {" QQ==", std::nullopt},     // leading space
      {"QU JD", std::nullopt},     // inner space
      {"QQ==QQ==", std::nullopt},  // data after padding
      {"-_-_", std::nullopt},      // URL-safe alphabet
      {"QUJD!", std::nullopt},     // trailing garbage
      // Bytes above 0x7f: the library's decoder takes each of them for some digit.
      {"QUJ\xbd", std::nullopt},
      {"QUJD\x80QUJ", std::nullopt},
      {"\xff\xff\xff\xff", std::nullopt},
      {"QQ=\xbd", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_base64(c.text), c.decoded) << c.text;
  }
}

TEST(Base64, EncodesWhatItDecodes) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // The 1,000 bytes become 1,336 characters and show that the encoder puts in no line breaks,
  // which the decoder would refuse.
  for (std::string bytes : {std::string(), std::string("x"), std::string("\0\xff\x10", 3), std::string(1000, 'q')}) {
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes);
  }
}

TEST(DateTime, ReadsTheInstantOfValidTexts) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    const char* fraction;
  };
  // An offset is subtracted to reach UTC: 10:46:34+02:00 and 06:16:34-02:30 are both 08:46:34.
  // Trailing zeros of a fraction are dropped, so .50 gives "5" and .000 gives nothing. The leap
  // second maps to the last nanosecond before 1483228800, which keeps it ahead of the following
  // midnight. Lower-case letters and other offsets are fine here, though a policy's starts_at
  // refuses them.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, ""},
      {"2026-11-12T08:46:34Z", 1794473194, ""},
      {"2026-11-12T10:46:34+02:00", 1794473194, ""},
      {"2026-11-12T06:16:34-02:30", 1794473194, ""},
      {"2026-11-12t08:46:34z", 1794473194, ""},
      {"2026-11-12T08:46:34-00:00", 1794473194, ""},
      {"2026-11-12T08:46:34.000Z", 1794473194, ""},
      {"2026-11-12T08:46:34.50Z", 1794473194, "5"},
      {"1969-12-31T23:59:59Z", -1, ""},
      {"2024-02-29T00:00:00Z", 1709164800, ""},
      {"2016-12-31T23:59:60Z", 1483228799, "999999999"},
      {"9999-12-31T23:59:59Z", 253402300799, ""},
  };
  for (const Case& c : cases) {
    std::optional<Instant> instant = parse_date_time(c.text);
    ASSERT_TRUE(instant) << c.text;
    EXPECT_EQ(instant->unix_seconds, c.seconds) << c.text;
    EXPECT_EQ(instant->fraction, c.fraction) << c.text;
  }
}

// Ranges are checked against the calendar, so 29 February fails in 2026 but is read in 2024 above.
// The whole text must match: a trailing space, a second Z or a leading sign is enough to refuse
// it.
TEST(DateTime, RefusesMalformedOrImpossibleTexts) {
  for (const char* text : {
           "", "2026-11-12", "2026-11-12T08:46:34", "2026-11-12 08:46:34Z", "2026-11-12T08:46Z",
           "2026-13-12T08:46:34Z", "2026-00-12T08:46:34Z", "2026-02-29T08:46:34Z", "2026-04-31T08:46:34Z",
           "2026-11-12T24:00:00Z", "2026-11-12T08:60:00Z", "2026-11-12T08:46:61Z", "2026-11-12T08:46:34.Z",
           "2026-11-12T08:46:34+2:00", "2026-11-12T08:46:34+24:00", "2026-11-12T08:46:34+02:60",
           "2026-11-12T08:46:34+0200", "2026-11-12T08:46:34ZZ", "2026-11-12T08:46:34Z ", "+2026-11-12T08:46:34Z",
           "2026-1-12T08:46:34Z", "20261112T084634Z"}) {
    EXPECT_FALSE(parse_date_time(text)) << text;
  }
}

}  // namespace
