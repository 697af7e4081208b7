/*
 * Converts date-time values to calendar fields and text and back, using whole day numbers and
 * milliseconds of the day in between. Decoding splits a value into these two and breaks the day
 * number down into year, month and day; encoding checks the fields and goes the other way. Writing
 * runs decoded fields through a format string, while reading moves a cursor over the text, trying
 * a date first and a lone time if that fails. Both take formats, separators and designators from
 * one shared, mutable settings object, so a change there affects later calls.
 */
#include "platform/rtl/date_time.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "platform/rtl/error.h"

namespace rtl {
namespace {

constexpr std::int64_t kMsPerDay = 86400000;
// Day numbers (days since 30 December 1899) of 1 January 0001 and of 31 December 9999.
constexpr std::int64_t kFirstDay = -693593;
constexpr std::int64_t kLastDay = 2958465;

// Days from 1 January 0001 (day 0) to the given date.
std::int64_t days_from_civil_start(int year, int month, int day) {
  static constexpr std::array<int, 12> kBefore = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const std::int64_t y = year - 1;
  // The last three terms count the leap days of the y complete years. For 30 December 1899, y is
  // 1898 and the sum is 692770 + 474 - 18 + 4 = 693230; 334 days before December and 29 more make
  // 693593, which kFirstDay turns into day 0.
  std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  days += kBefore[static_cast<std::size_t>(month - 1)];
  if (month > 2 && is_leap_year(year)) ++days;
  return days + day - 1;
}

[[noreturn]] void throw_date_encode() { throw RuntimeError("Invalid argument to date encode"); }

// Splits a value into its day number and the milliseconds of its time of day.
void split(TDateTime value, std::int64_t& day, std::int64_t& ms) {
  // This test must precede the cast below, since casting NaN or a huge double to an integer is
  // undefined. The bounds are a day wider than the calendar because a time of day moves the value
  // outward at both ends: noon of the first day is -693593.5.
  if (!std::isfinite(value) || value < static_cast<double>(kFirstDay) - 1 ||
      value > static_cast<double>(kLastDay) + 1) {
    throw_date_encode();
  }
  const double whole = std::trunc(value);
  day = static_cast<std::int64_t>(whole);
  ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {  // rounding reached the next midnight
    ms -= kMsPerDay;
    ++day;
  }
  // Rounding can carry the last half millisecond of 31 December 9999 into the next day, so the
  // exact limits are tested only now.
  if (day < kFirstDay || day > kLastDay) throw_date_encode();
}

// Takes off whole cycles of 400, 100, 4 and 1 years, largest first. Day 0 has n = 693593: 4, 2, 24
// and 2 cycles leave 363 days, so the year is 1600 + 200 + 96 + 2 + 1 = 1899 and the day of the
// year 364. The day must already be within kFirstDay and kLastDay, as split() ensures.
void civil_from_day(std::int64_t day, int& year, int& month, int& dom, int& doy) {
  std::int64_t n = day - kFirstDay;  // days since 1 January 0001
  const std::int64_t n400 = n / 146097;
  n %= 146097;
  std::int64_t n100 = n / 36524;
  // The last day of a 400-year cycle has n = 146096, exactly 4 * 36524. Without the cap, 31
  // December 2000 would come out as 1 January 2001.
  if (n100 == 4) n100 = 3;
  n -= n100 * 36524;
  const std::int64_t n4 = n / 1461;
  n %= 1461;
  std::int64_t n1 = n / 365;
  // The same for the 366th day of a leap year: 1460 / 365 is 4, and the cap keeps that day in its
  // own year with n = 365.
  if (n1 == 4) n1 = 3;
  n -= n1 * 365;
  year = static_cast<int>(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
  doy = static_cast<int>(n) + 1;
  int rest = static_cast<int>(n);
  month = 1;
  while (rest >= days_in_month(year, month)) {
    rest -= days_in_month(year, month);
    ++month;
  }
  dom = rest + 1;
}

// Pads with zeros on the left but never cuts: 7 in width 2 gives 07, and 12 in width 1 stays 12.
void append_number(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width)
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// Case matters: M is the month and m the minute. The two sets share no letter, so a date format
// copies time letters as plain text and the reverse.
bool is_date_letter(char c) { return c == 'd' || c == 'M' || c == 'y'; }
bool is_time_letter(char c) { return c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 't'; }

// Writes `format` with the fields of `f`; `letters` tells which letters are fields.
std::string format_fields(const std::string& format, const DateTimeFields& f, bool (*letters)(char)) {
  std::string out;
  const FormatSettings& settings = format_settings();
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c == '\'') {
      const std::size_t close = format.find('\'', i + 1);
      // A quote without a partner makes the rest of the format literal text.
      const std::size_t stop = close == std::string::npos ? format.size() : close;
      out.append(format, i + 1, stop - i - 1);
      i = stop == format.size() ? stop : stop + 1;
      continue;
    }
    if (!letters(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    // The whole run is one field, however long, so ddd is written like dd.
    i += run;
    const int width = run >= 2 ? 2 : 1;
    switch (c) {
      case 'd': append_number(out, f.day, width); break;
      case 'M': append_number(out, f.month, width); break;
      case 'y':
        if (run >= 3)
          append_number(out, f.year, 4);
        else
          append_number(out, f.year % 100, width);
        break;
      case 'H': append_number(out, f.hour, width); break;
      // Hours 0 and 12 both show as 12; hour 13 shows as 1.
      case 'h': append_number(out, f.hour % 12 == 0 ? 12 : f.hour % 12, width); break;
      case 'm': append_number(out, f.minute, width); break;
      case 's': append_number(out, f.second, width); break;
      case 't': {
        const std::string& designator = f.hour < 12 ? settings.time_am : settings.time_pm;
        out += run >= 2 ? designator : designator.substr(0, 1);
        break;
      }
      default: break;
    }
  }
  return out;
}

// The first character of `format` that is neither a field letter nor quoted text.
char separator_of(const std::string& format, bool (*letters)(char), char fallback) {
  bool quoted = false;
  for (char c : format) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && !letters(c)) {
      return c;
    }
  }
  return fallback;
}

// A cursor over text it does not own, which must outlive it. take() and word() move only on a
// match, but number() can fail after passing some digits, so the caller must then give up or
// return with set_pos().
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Skips blanks; tells whether there was at least one.
  bool blanks() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    return pos_ > start;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // An unsigned decimal number of at most 9 digits; `digits` gets its length.
  bool number(int& value, int& digits) {
    value = 0;
    digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Nine digits always fit a 32-bit int; a tenth is refused before it could overflow.
      if (digits == 9) return false;
      value = value * 10 + (text_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    return digits > 0;
  }
  bool word(std::string_view w) {
    // An empty word never matches; otherwise an empty AM designator would be found in every time
    // and hours above 12 would be refused.
    if (w.empty() || text_.size() - pos_ < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const auto fold = [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; };
      if (fold(text_[pos_ + i]) != fold(w[i])) return false;
    }
    pos_ += w.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool scan_date(Scanner& s, TDateTime& date) {
  const FormatSettings& settings = format_settings();
  const std::string& format = settings.short_date_format;
  const char separator = separator_of(format, is_date_letter, '.');
  // The order of day, month and year as the short date format shows them.
  std::array<char, 3> order{};
  std::size_t found = 0;
  bool quoted = false;
  for (char c : format) {
    if (c == '\'') quoted = !quoted;
    if (quoted || !is_date_letter(c)) continue;
    bool seen = false;
    for (std::size_t k = 0; k < found; ++k) seen = seen || order[k] == c;
    if (!seen && found < 3) order[found++] = c;
  }
  // A format that lacks one of the three letters gives no full order, so day, month, year is
  // assumed.
  if (found != 3) order = {'d', 'M', 'y'};

  int values[3];
  int digits[3];
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && !s.take(separator)) return false;
    if (!s.number(values[k], digits[k])) return false;
  }
  int day = 0, month = 0, year = 0, year_digits = 0;
  for (int k = 0; k < 3; ++k) {
    switch (order[static_cast<std::size_t>(k)]) {
      case 'd': day = values[k]; break;
      case 'M': month = values[k]; break;
      default:
        year = values[k];
        year_digits = digits[k];
        break;
    }
  }
  // The number of digits decides, not the value: 0050 stays the year 50. With 2024 as the current
  // year and a window of 50 the threshold is 1975, so 75 becomes 1975, while 74 becomes 1974 and
  // then 2074.
  if (year_digits <= 2) {
    const int current = decode_date_time(now()).year;
    const int threshold = current + settings.two_digit_year_window - 99;
    year += threshold / 100 * 100;
    if (year < threshold) year += 100;
  }
  const auto value = try_encode_date(year, month, day);
  if (!value) return false;
  date = *value;
  return true;
}

bool scan_time(Scanner& s, TDateTime& time) {
  const FormatSettings& settings = format_settings();
  const char separator = separator_of(settings.long_time_format, is_time_letter, ':');
  int hour = 0, minute = 0, second = 0, ms = 0, digits = 0;
  if (!s.number(hour, digits) || !s.take(separator) || !s.number(minute, digits)) return false;
  if (s.take(separator)) {
    if (!s.number(second, digits)) return false;
    if (s.take(settings.decimal_separator)) {
      if (!s.number(ms, digits) || digits > 3) return false;
      // The digits are a decimal fraction of a second: 5 means 500 ms, 05 means 50 ms.
      for (; digits < 3; ++digits) ms *= 10;
    }
  }
  // Remembered so that blanks not followed by a designator are given back to the caller.
  const std::size_t before_designator = s.pos();
  s.blanks();
  if (s.word(settings.time_am)) {
    if (hour < 1 || hour > 12) return false;
    // 12 AM is hour 0 and 12 PM stays 12; with a designator, hours 0 and 13 are refused.
    if (hour == 12) hour = 0;
  } else if (s.word(settings.time_pm)) {
    if (hour < 1 || hour > 12) return false;
    if (hour != 12) hour += 12;
  } else {
    s.set_pos(before_designator);
  }
  const auto value = try_encode_time(hour, minute, second, ms);
  if (!value) return false;
  time = *value;
  return true;
}

// Before day 0 the time is subtracted: day -1 at 6:00 is -1.25. Adding would give -0.75, which
// decodes as 18:00 of day 0.
TDateTime combine(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

}  // namespace

FormatSettings& format_settings() {
  static FormatSettings settings;
  return settings;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must be 1 to 12; try_encode_date() tests it before calling
// here.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

DateTimeFields decode_date_time(TDateTime value) {
  std::int64_t day = 0;
  std::int64_t ms = 0;
  split(value, day, ms);
  DateTimeFields f;
  civil_from_day(day, f.year, f.month, f.day, f.day_of_year);
  f.hour = static_cast<int>(ms / 3600000);
  f.minute = static_cast<int>(ms / 60000 % 60);
  f.second = static_cast<int>(ms / 1000 % 60);
  f.millisecond = static_cast<int>(ms % 1000);
  // 30 December 1899 was a Saturday.
  const std::int64_t weekday = ((day % 7) + 7 + 5) % 7;  // 0 Monday
  // The remainder of a negative day is negative, hence the 7 added above: day -1 gives (-1 + 7 +
  // 5) % 7 = 4, a Friday, stored as 5.
  f.day_of_week = static_cast<int>(weekday) + 1;
  return f;
}

std::optional<TDateTime> try_encode_date(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  return static_cast<TDateTime>(days_from_civil_start(year, month, day) + kFirstDay);
}

std::optional<TDateTime> try_encode_time(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999) {
    return std::nullopt;
  }
  // 6:00 gives 21600000 ms and so 0.25. The largest accepted time is one millisecond short of a
  // full day, so the result stays below 1.
  const std::int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
  return static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

TDateTime encode_date(int year, int month, int day) {
  const auto value = try_encode_date(year, month, day);
  if (!value) throw_date_encode();
  return *value;
}

TDateTime encode_time(int hour, int minute, int second, int millisecond) {
  const auto value = try_encode_time(hour, minute, second, millisecond);
  if (!value) throw RuntimeError("Invalid argument to time encode");
  return *value;
}

TDateTime encode_date_time(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  // The two arguments are evaluated in no fixed order, so when both date and time are invalid
  // either error may be raised.
  return combine(encode_date(year, month, day), encode_time(hour, minute, second, millisecond));
}

std::string date_to_str(TDateTime value) {
  return format_fields(format_settings().short_date_format, decode_date_time(value), is_date_letter);
}

std::string time_to_str(TDateTime value) {
  return format_fields(format_settings().long_time_format, decode_date_time(value), is_time_letter);
}

std::string date_time_to_str(TDateTime value) {
  const DateTimeFields f = decode_date_time(value);
  std::string text = format_fields(format_settings().short_date_format, f, is_date_letter);
  // Tests the rounded fields, so a value within half a millisecond of midnight is written as a
  // date alone.
  if (f.hour != 0 || f.minute != 0 || f.second != 0 || f.millisecond != 0) {
    text += ' ';
    text += format_fields(format_settings().long_time_format, f, is_time_letter);
  }
  return text;
}

std::optional<TDateTime> try_str_to_date_time(std::string_view text) {
  Scanner s(text);
  s.blanks();
  const std::size_t start = s.pos();
  TDateTime date = 0;
  TDateTime time = 0;
  if (scan_date(s, date)) {
    const bool gap = s.blanks();
    if (s.at_end()) return date;
    // Once a date has been read, what follows must be a time; the text is not tried again as a
    // time alone.
    if (!gap || !scan_time(s, time)) return std::nullopt;
    s.blanks();
    if (!s.at_end()) return std::nullopt;
    return combine(date, time);
  }
  // The failed date may have consumed digits, as the 12 of 12:30, so the time starts again from
  // the first non-blank.
  s.set_pos(start);
  if (!scan_time(s, time)) return std::nullopt;
  s.blanks();
  if (!s.at_end()) return std::nullopt;
  return time;
}

TDateTime str_to_date_time(std::string_view text) {
  const auto value = try_str_to_date_time(text);
  if (!value) throw RuntimeError("'" + std::string(text) + "' is not a valid date and time");
  return *value;
}

}  // namespace rtl
