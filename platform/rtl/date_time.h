// Date-time values of the run-time layer: calendar fields, and the date-time text under the
// workstation's regional settings.
//
// A TDateTime (clock.h) counts days since midnight of 30 December 1899; the fraction is the time
// of day. Before that day the whole part counts days back and the fraction still runs forward
// through the day (-1.25 is 29 December 1899, 6:00).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/clock.h"

namespace rtl {

// The regional settings the conversions follow. Formats use the workstation's notation:
//   date: d dd (day), M MM (month), y yy (two-digit year), yyyy (full year);
//   time: H HH (0-23), h hh (1-12), m mm (minute), s ss (second), t tt (AM/PM designator);
//   text in single quotes, and every other character, stands for itself.
// The first character of the short date format that is not a field letter is the date separator
// used when reading; likewise the time separator from the long time format. The order of d, M and y
// in the short date format is the order in which a date is read.
struct FormatSettings {
  std::string short_date_format = "dd.MM.yyyy";
  std::string long_time_format = "H:mm:ss";
  char decimal_separator = ',';
  std::string time_am = "AM";
  std::string time_pm = "PM";
  // A two-digit year is put into the 100 years that end this many years after the current year.
  int two_digit_year_window = 50;
};

// The settings in force; a Russian workstation's by default. Tests change them and restore them.
FormatSettings& format_settings();

struct DateTimeFields {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int day_of_year = 364;  // 1 for 1 January
  int day_of_week = 7;    // 1 Monday .. 7 Sunday
};

// The calendar fields of a value, the time rounded to the millisecond. A value outside the years
// 1 to 9999 raises "Invalid argument to date encode".
DateTimeFields decode_date_time(TDateTime value);

bool is_leap_year(int year);
int days_in_month(int year, int month);

// Builds a value from fields; out-of-range fields give nothing, or raise
// "Invalid argument to date encode" / "Invalid argument to time encode".
std::optional<TDateTime> try_encode_date(int year, int month, int day);
std::optional<TDateTime> try_encode_time(int hour, int minute, int second, int millisecond);
TDateTime encode_date(int year, int month, int day);
TDateTime encode_time(int hour, int minute, int second, int millisecond = 0);
TDateTime encode_date_time(int year, int month, int day, int hour, int minute, int second,
                           int millisecond = 0);

// The regional short date, the regional long time, and the date-time text: the short date, one
// blank and the long time, the time left out when the value is exactly midnight.
std::string date_to_str(TDateTime value);
std::string time_to_str(TDateTime value);
std::string date_time_to_str(TDateTime value);

// Reads a date-time text under the regional rules: a date alone, a date, blanks and a time, or a
// time alone; blanks around the whole are allowed. A date is three numbers in the order of the short
// date format, joined by the date separator; a time is hour and minute, optionally second and a
// millisecond part after the decimal separator, joined by the time separator, optionally followed
// by the AM or PM designator.
std::optional<TDateTime> try_str_to_date_time(std::string_view text);
// As above; invalid text raises "'text' is not a valid date and time".
TDateTime str_to_date_time(std::string_view text);

}  // namespace rtl
