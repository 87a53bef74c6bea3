/*
 * Tests of the time helpers: formatting an instant with its UTC offset as RFC 3339 with up to nine
 * fraction digits, parsing such text back, and taking the calendar date as seen in the instant's
 * own offset. The offset is given in seconds east of UTC and moves only the printed wall clock,
 * not the instant.
 */
#include "lib/base/time.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

using namespace std::chrono;

TEST(Time, FormatRFC3339Nano) {
  SysTime t = sys_days(year(2026) / 12 / 16) + hours(5) + minutes(57) + seconds(18);
  EXPECT_EQ(FormatRFC3339Nano({t, 0}), "2026-12-16T05:57:18Z");
  // 120 ms prints as ".12": trailing zeros of the fraction are dropped, and a whole second prints
  // no fraction at all.
  EXPECT_EQ(FormatRFC3339Nano({t + milliseconds(120), 0}), "2026-12-16T05:57:18.12Z");
  // An offset of 3600 seconds prints the hour as 06 with "+01:00", and a single nanosecond needs
  // all nine digits.
  EXPECT_EQ(FormatRFC3339Nano({t + nanoseconds(1), 3600}), "2026-12-16T06:57:18.000000001+01:00");
  // A negative offset of 19800 seconds takes 05:57 back to 00:27 and prints as "-05:30".
  EXPECT_EQ(FormatRFC3339Nano({t, -(5 * 3600 + 30 * 60)}), "2026-12-16T00:27:18-05:30");
}

TEST(Time, ParseRFC3339RoundTripsAndRefuses) {
  for (std::string s : {"2026-12-16T05:57:18Z", "2026-12-16T06:57:18.000000001+01:00",
                        "2026-02-28T23:59:59.5-05:30"}) {
    SCOPED_TRACE(s);
    auto zt = ParseRFC3339(s);
    ASSERT_TRUE(zt.has_value());
    EXPECT_EQ(FormatRFC3339Nano(*zt), s);
  }
  // Different offsets for the same moment compare equal on t, so parsing folds the offset into the
  // instant.
  EXPECT_EQ(ParseRFC3339("2026-12-16T05:57:18+01:00")->t, ParseRFC3339("2026-12-16T04:57:18Z")->t);
  // Refused: a date alone, a space separator, month 13, a day past the month's end, no zone, an
  // empty fraction, trailing text, ten fraction digits, and both years at the edges of the list.
  for (std::string bad : {"2026-12-16", "2026-12-16 05:57:18Z", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-16T05:57:18", "2026-12-16T05:57:18.Z",
                          "2026-12-16T05:57:18Zx", "2026-12-16T05:57:18.1234567891Z",
                          "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
}

TEST(Time, DateInItsOwnZone) {
  auto zt = ParseRFC3339("2026-12-31T23:30:00-02:00");
  EXPECT_EQ(DateOf(*zt), "2026-12-31");
  // At offset zero the same instant is 01:30 on the following day, so the date rolls over into the
  // next year.
  EXPECT_EQ(DateOf({zt->t, 0}), "2027-01-01");
}

}  // namespace
}  // namespace vantor
