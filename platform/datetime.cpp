/*
 * Holds moments as TDateTime values: whole days from 1899-12-30, with the time of day as the
 * fraction. They are converted through proleptic Gregorian day arithmetic, and callers may replace
 * the wall clock and the tick counter. Both replacements sit behind one mutex that stays locked
 * while a replacement runs. A replacement that calls Now, TickCount or a setter would therefore
 * lock it a second time.
 */
#include "platform/datetime.h"

#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace platform {

namespace {

constexpr double kMsPerDay = 86400000.0;

std::mutex clockLock;  // guards customClock and customTickClock
TClock customClock;
TTickClock customTickClock;

// Days from 0001-01-01 (proleptic Gregorian) to the given date.
constexpr int64_t DaysFromCivil(int y, int m, int d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before; a 400-year cycle holds 146097 days, and y - 399 makes the division round negative
  // years down.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// With this offset, 1899-12-30 encodes as 0 and 1970-01-01 as 25569.
constexpr int64_t kEpochOffset = -DaysFromCivil(1899, 12, 30);  // day count of 1970-01-01

TDateTime SystemNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return UnixToDateTime(tv.tv_sec, static_cast<int>(tv.tv_usec / 1000));
}

}  // namespace

TDateTime Now() {
  {
    std::lock_guard<std::mutex> guard(clockLock);
    // The replacement is called while the lock is held, so it cannot change or be freed mid-call.
    if (customClock) return customClock();
  }
  return SystemNow();
}

void SetClock(TClock clock) {
  std::lock_guard<std::mutex> guard(clockLock);
  customClock = std::move(clock);
}

bool IsValidDateTime(const TDateTimeParts& p) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12) return false;
  // 1900-02-29 is rejected (divisible by 100 but not by 400); 2000-02-29 is accepted; a leap
  // second 60 always fails.
  bool leap = (p.Year % 4 == 0 && p.Year % 100 != 0) || p.Year % 400 == 0;
  int days = kDays[p.Month - 1] + (p.Month == 2 && leap ? 1 : 0);
  return p.Day >= 1 && p.Day <= days && p.Hour >= 0 && p.Hour < 24 && p.Minute >= 0 && p.Minute < 60 &&
         p.Second >= 0 && p.Second < 60 && p.Millisecond >= 0 && p.Millisecond < 1000;
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  double days = static_cast<double>(DaysFromCivil(p.Year, p.Month, p.Day) + kEpochOffset);
  double fraction = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond;
  fraction /= kMsPerDay;
  // Before day zero the fraction still counts forward within the day.
  return days >= 0 ? days + fraction : days - fraction;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  // Round to the millisecond first so that 0.9999999 does not print as 23:59:59.999
  // of the previous day.
  double whole = std::trunc(value);
  // The fraction's magnitude is taken, matching EncodeDateTime: -1.5 gives day -1 at 12:00, which
  // is 1899-12-29 12:00.
  int64_t ms = std::llround(std::fabs(value - whole) * kMsPerDay);
  int64_t day = static_cast<int64_t>(whole);
  // 0.999999999999 rounds to 86400000 ms, so it becomes 1899-12-31 00:00:00.000 and not the
  // previous day's last millisecond.
  if (ms >= static_cast<int64_t>(kMsPerDay)) {
    ms -= static_cast<int64_t>(kMsPerDay);
    day += value >= 0 ? 1 : -1;
  }
  TDateTimeParts p;
  CivilFromDays(day - kEpochOffset, p.Year, p.Month, p.Day);
  p.Millisecond = static_cast<int>(ms % 1000);
  int64_t seconds = ms / 1000;
  p.Second = static_cast<int>(seconds % 60);
  p.Minute = static_cast<int>((seconds / 60) % 60);
  // ms is below one day here, so Hour stays within 0-23.
  p.Hour = static_cast<int>(seconds / 3600);
  return p;
}

std::string DateTimeToText(TDateTime value) {
  TDateTimeParts p = DecodeDateTime(value);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second);
  return text;
}

std::string DateTimeToTextMs(TDateTime value) {
  TDateTimeParts p = DecodeDateTime(value);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day, p.Hour,
                p.Minute, p.Second, p.Millisecond);
  return text;
}

TDateTime UnixToDateTime(int64_t unixSeconds, int milliseconds) {
  // The seconds are broken down in the local time zone, so the result follows TZ; milliseconds
  // pass through unchecked.
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  localtime_r(&t, &local);
  TDateTimeParts p{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     milliseconds};
  return EncodeDateTime(p);
}

int64_t DateTimeToUnix(TDateTime value) {
  TDateTimeParts p = DecodeDateTime(value);
  struct tm local = {};
  local.tm_year = p.Year - 1900;
  local.tm_mon = p.Month - 1;
  local.tm_mday = p.Day;
  local.tm_hour = p.Hour;
  local.tm_min = p.Minute;
  local.tm_sec = p.Second;
  // -1 lets mktime decide whether daylight saving applies; in an hour that occurs twice, the C
  // library picks one.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

uint64_t TickCount() {
  {
    std::lock_guard<std::mutex> guard(clockLock);
    // SteadyTickCount below always reads the real clock, even while a replacement is set here.
    if (customTickClock) return customTickClock();
  }
  return static_cast<uint64_t>(SteadyTickCount());
}

int64_t SteadyTickCount() {
  // steady_clock never goes backward, unlike Now, which follows changes to the wall clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetTickClock(TTickClock clock) {
  std::lock_guard<std::mutex> guard(clockLock);
  customTickClock = std::move(clock);
}

}  // namespace platform
