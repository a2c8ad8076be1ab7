#pragma once
// Local date and time as a day count: days since 30 December 1899 00:00 as a
// double, the fraction being the time of day. 0 means "not set".

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// The current local time. Tests may replace the clock.
TDateTime Now();
using TClock = std::function<TDateTime()>;
void SetClock(TClock clock);  // an empty clock restores the system one

TDateTime EncodeDateTime(const TDateTimeParts& parts);
TDateTimeParts DecodeDateTime(TDateTime value);
// False when the parts do not name a real date and time.
bool IsValidDateTime(const TDateTimeParts& parts);

// "yyyy-mm-dd hh:nn:ss"
std::string DateTimeToText(TDateTime value);
// "yyyy-mm-dd hh:nn:ss.zzz"
std::string DateTimeToTextMs(TDateTime value);

// Conversions to and from seconds since the Unix epoch, in local time.
TDateTime UnixToDateTime(int64_t unixSeconds, int milliseconds = 0);
int64_t DateTimeToUnix(TDateTime value);

// Milliseconds from a steady clock, for time-outs and intervals. Tests may
// replace the clock, so that a wait of minutes passes at once.
uint64_t TickCount();
using TTickClock = std::function<uint64_t()>;
void SetTickClock(TTickClock clock);  // an empty clock restores the system one
// Milliseconds of the steady clock itself, which no test replaces: for times
// that threads and layers compare (the database layer dates its calls by it).
int64_t SteadyTickCount();

}  // namespace platform
