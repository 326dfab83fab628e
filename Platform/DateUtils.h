// Date-time as days since 1899-12-30 in a double, the fraction being the time of day: ping and
// pong times, session time-outs and the ping texts count in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using TDateTime = double;

// Local time, to the millisecond.
TDateTime Now();
TDateTime NowUTC();

// Invalid parts raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);

struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, MilliSecond;
  int DayOfWeek;  // 1 = Sunday .. 7 = Saturday
};
// Rounded to the nearest millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);

// Tokens (letter case ignored): yy, yyyy; m, mm (month, or minutes right after an hour token),
// mmm, mmmm (English month names); d, dd, ddd, dddd (English day names); h, hh; n, nn; s, ss;
// z, zzz; c (the date, then the time unless it is midnight); t, tt (short and long time);
// text in double or single quotes is copied without its quotes. Other characters are copied.
// The clock is 24-hour; AM/PM tokens are not supported.
std::string FormatDateTime(std::string_view format, TDateTime value);
// "yyyy-mm-dd hh:nn:ss", the time stamp of traffic log lines.
std::string DateTimeToStr(TDateTime value);

// Whole units between two moments, always positive.
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);
int64_t SecondsBetween(TDateTime a, TDateTime b);
TDateTime IncMilliSecond(TDateTime value, int64_t milliseconds);
TDateTime IncSecond(TDateTime value, int64_t seconds);

// Seconds since 1970-01-01 of a date-time in the same time zone.
int64_t DateTimeToUnix(TDateTime value);
TDateTime UnixToDateTime(int64_t seconds);
