#include <gtest/gtest.h>

#include "DateUtils.h"
#include "Exceptions.h"

TEST(DateUtils, FormatDateTimeTokens) {
  const TDateTime t = EncodeDateTime(2023, 4, 5, 6, 7, 8, 9);
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"yyyymmddhhnnsszzz", "20230405060708009"},
      {"hhnnsszzz", "060708009"},
      {"yy-m-d h:n:s.z", "23-4-5 6:7:8.9"},
      {"hh:mm", "06:07"},  // mm right after an hour token means minutes
      {"mm/dd", "04/05"},
      {"ddd dddd mmm mmmm", "Wed Wednesday Apr April"},
      {"'at' \"hh\" hh", "at hh 06"},
      {"c", "2023-04-05 06:07:08"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, t), c.expected) << c.format;
  EXPECT_EQ(DateTimeToStr(EncodeDate(2000, 1, 1)), "2000-01-01");
  EXPECT_EQ(FormatDateTime("yyyymmddhhnnsszzz", Now()).size(), 17u);
}

TEST(DateUtils, EncodeDecodeAndArithmetic) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569.0);
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);  // negative days, positive time

  const TDateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999));
  EXPECT_EQ(p.Year, 2024);
  EXPECT_EQ(p.Month, 2);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 23);
  EXPECT_EQ(p.Minute, 59);
  EXPECT_EQ(p.Second, 59);
  EXPECT_EQ(p.MilliSecond, 999);
  EXPECT_EQ(p.DayOfWeek, 5);  // Thursday

  const TDateTime t = EncodeDateTime(2023, 12, 31, 23, 59, 59, 500);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", IncMilliSecond(t, 700)),
            "2024-01-01 00:00:00.200");
  EXPECT_EQ(MilliSecondsBetween(t, IncSecond(t, 3)), 3000);
  EXPECT_EQ(SecondsBetween(IncMilliSecond(t, 2999), t), 2);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", IncSecond(-1.25, -60)), "1899-12-29 05:59");
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2001, 9, 9, 1, 46, 40, 0)), 1000000000);
  EXPECT_EQ(UnixToDateTime(86400), EncodeDate(1970, 1, 2));

  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
}
