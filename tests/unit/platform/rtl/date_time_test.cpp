/*
 * Checks calendar values held as a double, whole days before the point and the time of day after
 * it, on their way to fields and to text and back. The fixture saves the process-wide format
 * settings and fixes the clock, so a test may change the formats freely without affecting the next
 * one. Most tests use the formats in force at the start, day.month.year with a 24-hour time, and
 * one switches to other patterns. Text that cannot be read must raise an error quoting it.
 */
#include "platform/rtl/date_time.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/error.h"

namespace {

// Restores the regional settings and the clock after each test.
class DateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rtl::format_settings();
    // The fixed year is 2026, and the two-digit years read below are expected between 1977 and
    // 2076, that is from 2026 - 49 to 2026 + 50.
    rtl::set_clock([] { return 46377.5; });  // 21.12.2026 12:00
  }
  void TearDown() override {
    rtl::format_settings() = saved_;
    rtl::set_clock(nullptr);
  }
  rtl::FormatSettings saved_;
};

rtl::TDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return rtl::encode_date_time(y, mo, d, h, mi, s, ms);
}

// Weekdays count from Monday as 1, so Saturday 30 December 1899 gives 6. The table reaches both
// ends of the supported years, 1 and 9999, and whole days are exact in a double, so plain equality
// is enough.
TEST_F(DateTime, DayNumbersCountFromThirtiethOfDecember1899) {
  struct Case {
    int y, m, d;
    double day;
    int day_of_year, day_of_week;
  };
  const Case cases[] = {
      {1899, 12, 30, 0, 364, 6},       {2026, 12, 21, 46377, 355, 1}, {2024, 12, 31, 45657, 366, 2},
      {2024, 3, 1, 45352, 61, 5},      {2000, 1, 1, 36526, 1, 6},     {1, 1, 1, -693593, 1, 1},
      {9999, 12, 31, 2958465, 365, 5}, {1899, 12, 29, -1, 363, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtl::encode_date(c.y, c.m, c.d), c.day);
    const auto f = rtl::decode_date_time(c.day);
    EXPECT_EQ(f.year, c.y);
    EXPECT_EQ(f.month, c.m);
    EXPECT_EQ(f.day, c.d);
    EXPECT_EQ(f.day_of_year, c.day_of_year) << c.day;
    EXPECT_EQ(f.day_of_week, c.day_of_week) << c.day;
  }
}

TEST_F(DateTime, TimeFieldsRoundToTheMillisecond) {
  auto f = rtl::decode_date_time(at(2026, 12, 21, 14, 5, 9, 250));
  EXPECT_EQ(f.hour, 14);
  EXPECT_EQ(f.minute, 5);
  EXPECT_EQ(f.second, 9);
  EXPECT_EQ(f.millisecond, 250);
  // A hair before midnight rounds up into the next day instead of reading 24:00.
  f = rtl::decode_date_time(46377.0 + 0.9999999999);
  EXPECT_EQ(f.day, 22);
  EXPECT_EQ(f.hour, 0);
  // Before the zero date the fraction still runs forward through the day.
  f = rtl::decode_date_time(-1.25);
  EXPECT_EQ(f.day, 29);
  EXPECT_EQ(f.hour, 6);
  EXPECT_EQ(rtl::encode_date_time(1899, 12, 29, 6, 0, 0), -1.25);
}

// 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2024 has one. The try_
// forms report a bad field in their result; the others throw, also for a day number out of range
// or not a number.
TEST_F(DateTime, InvalidFieldsAreRefused) {
  EXPECT_FALSE(rtl::try_encode_date(2025, 2, 29));
  EXPECT_TRUE(rtl::try_encode_date(2024, 2, 29));
  EXPECT_FALSE(rtl::try_encode_date(1900, 2, 29));
  EXPECT_FALSE(rtl::try_encode_date(0, 1, 1));
  EXPECT_FALSE(rtl::try_encode_date(10000, 1, 1));
  EXPECT_FALSE(rtl::try_encode_date(2026, 13, 1));
  EXPECT_FALSE(rtl::try_encode_time(24, 0, 0, 0));
  EXPECT_FALSE(rtl::try_encode_time(0, 60, 0, 0));
  EXPECT_THROW(rtl::encode_date(2026, 4, 31), rtl::RuntimeError);
  EXPECT_THROW(rtl::decode_date_time(1e12), rtl::RuntimeError);
  EXPECT_THROW(rtl::decode_date_time(NAN), rtl::RuntimeError);
}

// A time of exactly midnight is left out of the combined text, yet one second later it appears as
// 0:00:01. Asked for alone, the time is written even at midnight.
TEST_F(DateTime, TextUsesShortDateAndLongTimeAndDropsMidnight) {
  struct Case {
    rtl::TDateTime value;
    const char* text;
  };
  const Case cases[] = {
      {at(2026, 12, 21, 14, 5, 9), "21.12.2026 14:05:09"},
      {at(2026, 1, 5, 9, 0, 7), "05.01.2026 9:00:07"},
      {at(2026, 1, 5), "05.01.2026"},
      {at(2026, 1, 5, 0, 0, 1), "05.01.2026 0:00:01"},
      {0.0, "30.12.1899"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtl::date_time_to_str(c.value), c.text);
  }
  EXPECT_EQ(rtl::time_to_str(at(2026, 1, 5)), "0:00:00");
  EXPECT_EQ(rtl::date_to_str(at(2026, 1, 5, 13, 0, 0)), "05.01.2026");
}

TEST_F(DateTime, OtherRegionalFormats) {
  // This is a reference to the live settings, so each assignment takes effect at once for the
  // calls that follow.
  auto& s = rtl::format_settings();
  s.short_date_format = "yyyy-MM-dd";
  s.long_time_format = "HH:mm:ss";
  EXPECT_EQ(rtl::date_time_to_str(at(2026, 1, 5, 9, 0, 7)), "2026-01-05 09:00:07");
  EXPECT_EQ(rtl::str_to_date_time("2026-01-05 09:00:07"), at(2026, 1, 5, 9, 0, 7));
  EXPECT_THROW(rtl::str_to_date_time("05.01.2026"), rtl::RuntimeError);

  s.short_date_format = "M/d/yy";
  // On the 12-hour clock 21:04 becomes 9:04 PM and 0:30 becomes 12:30 AM. Reading accepts the
  // marker in either case.
  s.long_time_format = "h:mm:ss tt";
  EXPECT_EQ(rtl::date_time_to_str(at(2026, 1, 5, 21, 4, 0)), "1/5/26 9:04:00 PM");
  EXPECT_EQ(rtl::date_time_to_str(at(2026, 1, 5, 0, 30, 0)), "1/5/26 12:30:00 AM");
  EXPECT_EQ(rtl::str_to_date_time("1/5/26 9:04:00 PM"), at(2026, 1, 5, 21, 4, 0));
  EXPECT_EQ(rtl::str_to_date_time("1/5/26 12:30:00 am"), at(2026, 1, 5, 0, 30, 0));

  // Text between quotes is copied as it stands, so the d inside it is not taken for a day.
  s.short_date_format = "d' de 'M' de 'yyyy";
  EXPECT_EQ(rtl::date_to_str(at(2026, 1, 5)), "5 de 1 de 2026");
}

// Day comes before month, so 1.2.2026 is 1 February. A time alone gives just the fraction of a
// day, and the digits after the comma are a decimal fraction of a second: ,5 means 500
// milliseconds.
TEST_F(DateTime, ReadsDatesAndTimesUnderTheRegionalRules) {
  struct Case {
    const char* text;
    rtl::TDateTime value;
  };
  const Case cases[] = {
      {"21.12.2026 14:05:09", at(2026, 12, 21, 14, 5, 9)},
      {"21.12.2026", at(2026, 12, 21)},
      {"1.2.2026 3:04", at(2026, 2, 1, 3, 4)},
      {"  21.12.2026   14:05:09  ", at(2026, 12, 21, 14, 5, 9)},
      {"21.12.2026 14:05:09,5", at(2026, 12, 21, 14, 5, 9, 500)},
      {"14:05:09", rtl::encode_time(14, 5, 9)},
      {"21.12.26", at(2026, 12, 21)},  // two-digit years fall into 1977 .. 2076
      {"21.12.76", at(2076, 12, 21)},
      {"21.12.77", at(1977, 12, 21)},
      {"29.02.2024 23:59:59", at(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtl::str_to_date_time(c.text), c.value) << c.text;
  }
}

TEST_F(DateTime, TextRoundTrips) {
  // The text holds whole seconds, so the value may move by up to one second, but a second pass
  // must give the same text. The second value lies a hair below 14:06:19 and is rounded to it.
  for (double v : {46377.0, 46377.5877199074, 0.25, 2958465.99998843}) {
    const std::string text = rtl::date_time_to_str(v);
    EXPECT_EQ(rtl::date_time_to_str(rtl::str_to_date_time(text)), text);
    EXPECT_NEAR(rtl::str_to_date_time(text), v, 1.0 / 86400);
  }
}

TEST_F(DateTime, BadTextRaisesWithTheText) {
  const char* bad[] = {
      "",
      "2026",
      "21.12",
      "21.12.2026x",
      "21.12.2026 14",
      "21.12.2026 14:05:09 x",
      "31.02.2026",
      "21.12.2026 24:00:00",
      "21.12.2026 14:60",
      "21/12/2026",
      "21.12.2026 14:05:09,1234",
      "21.12.2026 13:00 PM",
      "21.12.2026.",
      "99999999999.1.1",
      "21 14:05:09",
      "\xD0\x9E",
  };
  for (const char* text : bad) {
    try {
      rtl::str_to_date_time(text);
      // A text wrongly accepted is recorded without leaving the test, so the remaining ones are
      // still tried.
      ADD_FAILURE() << "accepted \"" << text << '"';
    } catch (const rtl::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid date and time");
    }
  }
}

}  // namespace
