/*
 * Turns text into numbers and back. Each try_ function answers an empty optional for text it
 * cannot take, and its partner without the prefix throws a RuntimeError that quotes the text.
 * Integers share one template and accept no blanks, while the float reader trims spaces and
 * follows the decimal separator of the format settings at the time of the call.
 */
#include "platform/rtl/convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"

namespace rtl {
namespace {

// T must be a signed type. Empty text and a sign alone are refused.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos == text.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds one value more than the positive side.
  T value = 0;
  constexpr T kMin = std::numeric_limits<T>::min();
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests for overflow before it can happen. With 32 bits and -214748364 so far, the digit 8
    // gives a limit of -214748364 and passes, reaching the minimum exactly; the digit 9 gives
    // -214748363, as division truncates towards zero, and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 - digit);
  }
  if (!negative) {
    // The minimum has no positive counterpart: "2147483648" is refused here for 32 bits, while
    // "-2147483648" is returned as it stands.
    if (value == kMin) return std::nullopt;
    value = static_cast<T>(-value);
  }
  return value;
}

[[noreturn]] void throw_integer_error(std::string_view text) {
  throw RuntimeError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

std::optional<std::int32_t> try_str_to_int(std::string_view text) {
  return parse_decimal<std::int32_t>(text);
}

std::optional<std::int64_t> try_str_to_int64(std::string_view text) {
  return parse_decimal<std::int64_t>(text);
}

std::int32_t str_to_int(std::string_view text) {
  const auto value = try_str_to_int(text);
  if (!value) throw_integer_error(text);
  return *value;
}

std::int64_t str_to_int64(std::string_view text) {
  const auto value = try_str_to_int64(text);
  if (!value) throw_integer_error(text);
  return *value;
}

std::string int_to_str(std::int64_t value) { return std::to_string(value); }

std::optional<long double> try_str_to_float(std::string_view text) {
  const char separator = format_settings().decimal_separator;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  std::size_t end = text.size();
  while (end > pos && text[end - 1] == ' ') --end;
  // Rebuild the number in the form from_chars reads: '.' as the decimal point.
  std::string plain;
  if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
    // A leading plus is dropped because from_chars does not accept one; in the exponent it does,
    // so there the sign is copied. With a comma as separator, " -1,5e+2 " becomes "-1.5e+2".
    if (text[pos] == '-') plain.push_back('-');
    ++pos;
  }
  std::size_t digits = 0;
  bool point = false;
  for (; pos < end; ++pos) {
    const char c = text[pos];
    if (c >= '0' && c <= '9') {
      plain.push_back(c);
      ++digits;
    } else if (c == separator && !point) {
      plain.push_back('.');
      point = true;
    } else {
      break;
    }
  }
  // One digit on either side of the separator is enough; a sign or separator alone is not a
  // number.
  if (digits == 0) return std::nullopt;
  if (pos < end && (text[pos] == 'e' || text[pos] == 'E')) {
    plain.push_back('e');
    ++pos;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) plain.push_back(text[pos++]);
    std::size_t exponent_digits = 0;
    for (; pos < end && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++exponent_digits) {
      plain.push_back(text[pos]);
    }
    if (exponent_digits == 0) return std::nullopt;
  }
  // Whatever stopped the scan early, such as a second separator or a blank between digits, refuses
  // the whole text.
  if (pos != end) return std::nullopt;
  long double value = 0;
  const auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // Text of the right form can still fail here when its value is out of range for long double.
  if (ec != std::errc() || ptr != plain.data() + plain.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

long double str_to_float(std::string_view text) {
  const auto value = try_str_to_float(text);
  if (!value) throw RuntimeError("'" + std::string(text) + "' is not a valid floating point value");
  return *value;
}

}  // namespace rtl
