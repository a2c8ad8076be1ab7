/*
 * Checks TDateTime as a day count from 1899-12-30 with the time of day in the fraction. It also
 * covers the text forms, encoding and validation by parts, and the replaceable clock behind Now.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/datetime.h"

using namespace platform;

namespace {

TEST(DateTime, DayCountAndText) {
  struct TCase {
    TDateTime value;
    const char* text;
    const char* textMs;
  };
  // 2.75 is two days plus three quarters of 24 hours, so it reads 18:00 on the third day.
  const std::vector<TCase> cases = {
      {0, "1899-12-30 00:00:00", "1899-12-30 00:00:00.000"},
      {1, "1899-12-31 00:00:00", "1899-12-31 00:00:00.000"},
      {2.75, "1900-01-01 18:00:00", "1900-01-01 18:00:00.000"},
      {45000.5, "2023-03-15 12:00:00", "2023-03-15 12:00:00.000"},
      // Rounding to the millisecond must not fall back a day.
      {45000.99999999999, "2023-03-16 00:00:00", "2023-03-16 00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, DateTimeToText(c.value));
    EXPECT_EQ(c.textMs, DateTimeToTextMs(c.value));
  }
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  TDateTimeParts parts{2026, 12, 14, 16, 36, 6, 123};
  TDateTime value = EncodeDateTime(parts);
  TDateTimeParts back = DecodeDateTime(value);
  EXPECT_EQ(2026, back.Year);
  EXPECT_EQ(12, back.Month);
  EXPECT_EQ(14, back.Day);
  EXPECT_EQ(16, back.Hour);
  EXPECT_EQ(36, back.Minute);
  EXPECT_EQ(6, back.Second);
  EXPECT_EQ(123, back.Millisecond);
  EXPECT_FALSE(IsValidDateTime({2023, 2, 29, 0, 0, 0, 0}));
  EXPECT_TRUE(IsValidDateTime({2024, 2, 29, 0, 0, 0, 0}));
}

TEST(DateTime, UnixConversionUsesLocalTimeAndClockCanBeReplaced) {
  // Only a round trip is checked, so the local-time offset applied one way must be removed the
  // other way.
  int64_t unix = 1700000000;
  EXPECT_EQ(unix, DateTimeToUnix(UnixToDateTime(unix)));
  SetClock([] { return 45000.25; });
  EXPECT_EQ(45000.25, Now());
  // nullptr restores the real clock, which must read later than the fixed value.
  SetClock(nullptr);
  EXPECT_GT(Now(), 45000.0);
}

}  // namespace
