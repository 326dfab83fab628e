#include "DateUtils.h"

#include <time.h>

#include <array>
#include <cmath>

#include "Exceptions.h"

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
constexpr int64_t kUnixDateDelta = 25569;  // days from 1899-12-30 to 1970-01-01

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Milliseconds since 1899-12-30 00:00 on a linear scale. Before that day a TDateTime holds the
// day count negative and the time of day still positive (-1.25 is 1899-12-29 06:00).
int64_t DateTimeToMilliseconds(TDateTime value) {
  const int64_t total = std::llround(value * kMSecsPerDay);
  const int64_t days = total / kMSecsPerDay;
  const int64_t time = (total < 0 ? -total : total) % kMSecsPerDay;
  return days * kMSecsPerDay + time;
}

TDateTime MillisecondsToDateTime(int64_t ms) {
  int64_t days = ms / kMSecsPerDay;
  int64_t time = ms % kMSecsPerDay;
  if (time < 0) {
    --days;
    time += kMSecsPerDay;
  }
  const double fraction = static_cast<double>(time) / kMSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

TDateTime FromUnixMilliseconds(int64_t unixMs) {
  return MillisecondsToDateTime(unixMs + kUnixDateDelta * kMSecsPerDay);
}

constexpr std::array<const char*, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 12> kLongMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};

void AppendNumber(std::string& out, int value, int digits) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < digits) out.append(digits - text.size(), '0');
  out += text;
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

void AppendFormat(std::string& out, std::string_view format, const TDateTimeParts& t, int level) {
  char lastToken = ' ';
  size_t i = 0;
  while (i < format.size()) {
    const char starter = format[i++];
    char token = Upper(starter);
    if (token >= 'A' && token <= 'Z') {
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    int count = 1;
    auto takeCount = [&] {
      while (i < format.size() && format[i] == starter) {
        ++count;
        ++i;
      }
    };
    switch (token) {
      case 'Y':
        takeCount();
        if (count <= 2)
          AppendNumber(out, t.Year % 100, 2);
        else
          AppendNumber(out, t.Year, 4);
        break;
      case 'M':
        takeCount();
        if (count <= 2)
          AppendNumber(out, t.Month, count);
        else
          out +=
              (count == 3 ? kShortMonthNames : kLongMonthNames)[static_cast<size_t>(t.Month - 1)];
        break;
      case 'D':
        takeCount();
        if (count <= 2)
          AppendNumber(out, t.Day, count);
        else if (count <= 4)
          out +=
              (count == 3 ? kShortDayNames : kLongDayNames)[static_cast<size_t>(t.DayOfWeek - 1)];
        else if (level < 2)
          AppendFormat(out, "yyyy-mm-dd", t, level + 1);
        break;
      case 'H':
        takeCount();
        AppendNumber(out, t.Hour, count > 2 ? 2 : count);
        break;
      case 'N':
        takeCount();
        AppendNumber(out, t.Minute, count > 2 ? 2 : count);
        break;
      case 'S':
        takeCount();
        AppendNumber(out, t.Second, count > 2 ? 2 : count);
        break;
      case 'Z':
        takeCount();
        AppendNumber(out, t.MilliSecond, count == 1 ? 1 : 3);
        break;
      case 'T':
        takeCount();
        if (level < 2) AppendFormat(out, count == 1 ? "hh:nn" : "hh:nn:ss", t, level + 1);
        break;
      case 'C':
        takeCount();
        if (level < 2) {
          AppendFormat(out, "yyyy-mm-dd", t, level + 1);
          if (t.Hour || t.Minute || t.Second || t.MilliSecond)
            AppendFormat(out, " hh:nn:ss", t, level + 1);
        }
        break;
      case '"':
      case '\'': {
        size_t close = format.find(starter, i);
        if (close == std::string_view::npos) close = format.size();
        out.append(format.substr(i, close - i));
        i = close < format.size() ? close + 1 : close;
        break;
      }
      default:
        out += starter;
    }
  }
}

}  // namespace

TDateTime NowUTC() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FromUnixMilliseconds(int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000);
}

TDateTime Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The zone's offset, looked up (under the C library's lock) once per second and thread.
  thread_local time_t lastSecond = -1;
  thread_local long lastOffset = 0;
  if (now.tv_sec != lastSecond) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    lastSecond = now.tv_sec;
    lastOffset = local.tm_gmtoff;
  }
  return FromUnixMilliseconds((int64_t{now.tv_sec} + lastOffset) * 1000 + now.tv_nsec / 1000000);
}

TDateTime EncodeDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    throw EConvertError("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(year, month, day) + kUnixDateDelta);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    throw EConvertError("Invalid argument to time encode");
  return static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
         kMSecsPerDay;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  const TDateTime date = EncodeDate(year, month, day);
  const TDateTime time = EncodeTime(hour, minute, second, millisecond);
  return date >= 0 ? date + time : date - time;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  const int64_t ms = DateTimeToMilliseconds(value);
  int64_t days = ms / kMSecsPerDay;
  int64_t time = ms % kMSecsPerDay;
  if (time < 0) {
    --days;
    time += kMSecsPerDay;
  }
  TDateTimeParts parts{};
  CivilFromDays(days - kUnixDateDelta, parts.Year, parts.Month, parts.Day);
  parts.DayOfWeek = static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;  // 1899-12-30 was a Saturday
  parts.Hour = static_cast<int>(time / 3600000);
  parts.Minute = static_cast<int>(time / 60000 % 60);
  parts.Second = static_cast<int>(time / 1000 % 60);
  parts.MilliSecond = static_cast<int>(time % 1000);
  return parts;
}

std::string FormatDateTime(std::string_view format, TDateTime value) {
  std::string out;
  out.reserve(format.size() + 8);
  AppendFormat(out, format, DecodeDateTime(value), 0);
  return out;
}

std::string DateTimeToStr(TDateTime value) {
  return FormatDateTime("c", value);
}

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  const int64_t span = DateTimeToMilliseconds(a) - DateTimeToMilliseconds(b);
  return span < 0 ? -span : span;
}

int64_t SecondsBetween(TDateTime a, TDateTime b) {
  return MilliSecondsBetween(a, b) / 1000;
}

TDateTime IncMilliSecond(TDateTime value, int64_t milliseconds) {
  return MillisecondsToDateTime(DateTimeToMilliseconds(value) + milliseconds);
}

TDateTime IncSecond(TDateTime value, int64_t seconds) {
  return IncMilliSecond(value, seconds * 1000);
}

int64_t DateTimeToUnix(TDateTime value) {
  const int64_t ms = DateTimeToMilliseconds(value) - kUnixDateDelta * kMSecsPerDay;
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime UnixToDateTime(int64_t seconds) {
  return FromUnixMilliseconds(seconds * 1000);
}
