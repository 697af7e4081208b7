// Decimal text to and from TBigNumber for the tests, written cell by cell, and a check of the
// number invariants.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "acsdesk/core/BigNumbers.h"

namespace bigtest {

// "-123" or "123" to a number, built directly in the cells.
inline TBigNumber big(const std::string& text) {
  // The cells that the loop below does not write keep their value from here, and valid() wants 0
  // in each of them.
  TBigNumber n{};
  std::size_t start = 0;
  n.sign = 1;
  if (!text.empty() && text[0] == '-') {
    n.sign = 0;
    start = 1;
  }
  std::string digits = text.substr(start);
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Digits are right-aligned: "-123" puts 1, 2, 3 in the last three cells. The text may have at
    // most kBigDigits digits, or the index leaves the array.
    n.digits[kBigDigits - digits.size() + i] = static_cast<std::uint8_t>(digits[i] - '0');
  }
  n.length = static_cast<std::uint16_t>(digits.size());
  // Zero has a single form with sign 1, so "-0" and "-000" build the same number as "0".
  if (digits == "0") n.sign = 1;
  return n;
}

inline std::string text(const TBigNumber& n) {
  std::string s = n.sign ? "" : "-";
  for (int i = kBigDigits - n.length; i < kBigDigits; ++i) s += static_cast<char>('0' + n.digits[i]);
  return s;
}

// The invariants every operation keeps.
inline ::testing::AssertionResult valid(const TBigNumber& n) {
  // This comes first because kBigDigits - n.length is a usable index below only for lengths from 1
  // to kBigDigits.
  if (n.length < 1 || n.length > kBigDigits) return ::testing::AssertionFailure() << "length " << n.length;
  if (n.sign > 1) return ::testing::AssertionFailure() << "sign " << int(n.sign);
  for (int i = 0; i < kBigDigits; ++i) {
    if (n.digits[i] > 9)
      return ::testing::AssertionFailure() << "cell " << i << " holds " << int(n.digits[i]);
    if (i < kBigDigits - n.length && n.digits[i] != 0)
      return ::testing::AssertionFailure() << "cell " << i << " left of the number is not 0";
  }
  // Zero is one cell long and that cell is 0, so it is exempt from the leading zero rule.
  const bool zero = n.length == 1 && n.digits[kBigDigits - 1] == 0;
  if (!zero && n.digits[kBigDigits - n.length] == 0)
    return ::testing::AssertionFailure() << "leading zero at length " << n.length;
  if (zero && n.sign != 1) return ::testing::AssertionFailure() << "negative zero";
  return ::testing::AssertionSuccess();
}

inline std::string repeat(char c, std::size_t count) { return std::string(count, c); }

}  // namespace bigtest
