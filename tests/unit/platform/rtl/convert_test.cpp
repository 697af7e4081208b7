/*
 * Checks the conversions between text and numbers: decimal integers of 32 and 64 bits, and reals
 * written with the regional decimal separator. The try_ functions answer bad text with an empty
 * optional, while their plain counterparts throw a RuntimeError. The real-number test changes the
 * process-wide format settings and puts them back itself, as there is no fixture to do it.
 */
#include "platform/rtl/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"

namespace {

// Both limits of the range convert and the next value beyond each does not, so overflow is refused
// and not wrapped. Blanks, hexadecimal forms and a lone sign are refused too.
TEST(Convert, Int32FromDecimalText) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"", {}},
      {"-", {}},
      {"+", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1a", {}},
      {"$1F", {}},
      {"0x10", {}},
      {"1.0", {}},
      {"--1", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtl::try_str_to_int(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(Convert, Int64FromDecimalText) {
  EXPECT_EQ(rtl::str_to_int64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(rtl::str_to_int64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(rtl::try_str_to_int64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(rtl::str_to_int64("-1808548329"), -1808548329);
  EXPECT_EQ(rtl::int_to_str(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(rtl::int_to_str(0), "0");
}

TEST(Convert, InvalidIntegerTextRaisesWithTheText) {
  try {
    rtl::str_to_int("1в");
    FAIL() << "no error";
  } catch (const rtl::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "'1в' is not a valid integer value");
    // A conversion error carries no file error code, so the code stays 0.
    EXPECT_EQ(e.io_code(), 0);
  }
  EXPECT_THROW(rtl::str_to_int64(""), rtl::RuntimeError);
}

TEST(Convert, RealNumbersUseTheRegionalDecimalSeparator) {
  struct Case {
    const char* text;
    std::optional<long double> value;
  };
  // These cases need a comma as the separator in force at the start. Unlike integers, reals may
  // have blanks around them, and 1e99999 is refused as too large instead of becoming infinity.
  const Case comma[] = {
      {"12", 12.0L}, {"-3,5", -3.5L}, {" 7,0 ", 7.0L}, {"1,5E2", 150.0L}, {",5", 0.5L},
      {"3,", 3.0L},  {"3.5", {}},     {"", {}},        {",", {}},         {"1e", {}},
      {"1 2", {}},   {"abc", {}},     {"1,2,3", {}},   {"1e99999", {}},
  };
  for (const auto& c : comma) {
    EXPECT_EQ(rtl::try_str_to_float(c.text), c.value) << '"' << c.text << '"';
  }
  const auto saved = rtl::format_settings();
  rtl::format_settings().decimal_separator = '.';
  EXPECT_EQ(rtl::try_str_to_float("3.5"), 3.5L);
  EXPECT_EQ(rtl::try_str_to_float("3,5"), std::nullopt);
  rtl::format_settings() = saved;
  EXPECT_THROW(rtl::str_to_float("x"), rtl::RuntimeError);
}

}  // namespace
