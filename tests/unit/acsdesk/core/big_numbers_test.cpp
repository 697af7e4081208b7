#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "acsdesk/core/BigNumbers.h"
#include "tests/unit/acsdesk/core/big_test_support.h"
#include "tests/unit/acsdesk/core/crypto_support.h"

using bigtest::big;
using bigtest::repeat;
using bigtest::text;
using bigtest::valid;

namespace {

using cryptotest::Int128;
using cryptotest::UInt128;

std::string int128_text(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  UInt128 m = negative ? -static_cast<UInt128>(v) : static_cast<UInt128>(v);
  std::string s;
  while (m != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + s : s;
}

// A random value of 1 to 18 digits, of either sign.
std::int64_t random_value(std::mt19937_64& gen) {
  std::uniform_int_distribution<int> digits(1, 18);
  std::int64_t limit = 1;
  for (int i = digits(gen); i > 0; --i) limit *= 10;
  std::uniform_int_distribution<std::int64_t> value(-(limit - 1), limit - 1);
  return value(gen);
}

template <class Error, class F>
std::string error_text(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(BigNumbers, ZeroAndOneConstants) {
  EXPECT_TRUE(valid(BigZero));
  EXPECT_EQ(BigZero.length, 1);
  EXPECT_EQ(BigZero.sign, 1);
  EXPECT_EQ(text(BigZero), "0");
  EXPECT_TRUE(valid(BigOne));
  EXPECT_EQ(text(BigOne), "1");
  const TBigNumber zero = BigFromInt64(0);
  EXPECT_TRUE(BigEqual(zero, BigZero));
  EXPECT_EQ(zero.digits[kBigDigits - 1], 0);
  EXPECT_EQ(BigToInt64(zero), 0);
}

TEST(BigNumbers, Int64RoundTrip) {
  const std::int64_t table[] = {0,
                                1,
                                -1,
                                9,
                                10,
                                -10,
                                99,
                                100,
                                123456789,
                                -987654321012,
                                std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::min() + 1};
  for (const std::int64_t v : table) {
    const TBigNumber n = BigFromInt64(v);
    EXPECT_TRUE(valid(n)) << v;
    EXPECT_EQ(text(n), std::to_string(v));
    EXPECT_EQ(BigToInt64(n), v);
  }
}

TEST(BigNumbers, ToInt64WrapsModulo2To64) {
  const struct {
    std::string value;
    std::int64_t expected;
  } table[] = {
      {"18446744073709551616", 0},                                        // 2^64
      {"18446744073709551621", 5},                                        // 2^64 + 5
      {"9223372036854775808", std::numeric_limits<std::int64_t>::min()},  // 2^63
      {"-9223372036854775809", std::numeric_limits<std::int64_t>::max()},
      {"-18446744073709551617", -1},
      {"123456789012345678901234567890", -4362896299872285998},
      {"-" + repeat('3', 45), -267459868495271253},
      {repeat('7', 600), 2049638230412172401},
      {repeat('9', 600), -1},
  };
  for (const auto& c : table) EXPECT_EQ(BigToInt64(big(c.value)), c.expected) << c.value;
}

TEST(BigNumbers, AdditionAndSubtractionCases) {
  const struct {
    std::string a, b;
    char op;
    std::string expected;
  } table[] = {
      {"99", "1", '+', "100"},
      {"-99", "1", '+', "-98"},
      {"1000", "999", '-', "1"},
      {"-12345", "-12345", '-', "0"},
      {"12345", "12345", '-', "0"},
      {"5", "-5", '+', "0"},
      {"-5", "5", '+', "0"},
      {"1", "1000", '-', "-999"},
      {"-1", "999", '-', "-1000"},
      {"0", "-7", '+', "-7"},
      {"0", "7", '-', "-7"},
      {"123", "0", '-', "123"},
      {"-123", "0", '-', "-123"},
      {"0", "0", '-', "0"},
      {"-999", "-1", '+', "-1000"},
      {"500", "-499", '+', "1"},
      {"1" + repeat('0', 40), "1", '-', repeat('9', 40)},
      {repeat('9', 599), "1", '+', "1" + repeat('0', 599)},
      {repeat('4', 600), repeat('5', 600), '+', repeat('9', 600)},
      {"-" + repeat('9', 600), "-" + repeat('9', 599), '-', "-9" + repeat('0', 599)},
  };
  for (const auto& c : table) {
    const TBigNumber r = c.op == '+' ? BigAdd(big(c.a), big(c.b)) : BigSub(big(c.a), big(c.b));
    EXPECT_TRUE(valid(r)) << c.a << c.op << c.b;
    EXPECT_EQ(text(r), text(big(c.expected))) << c.a << c.op << c.b;
  }
}

TEST(BigNumbers, AdditionOverflowOf600Digits) {
  const std::string nines = repeat('9', 600);
  EXPECT_EQ(error_text<BigRangeError>([&] { BigAdd(big(nines), BigOne); }), "Переполнение");
  EXPECT_EQ(error_text<BigRangeError>([&] { BigSub(big("-" + nines), BigOne); }), "Переполнение");
  EXPECT_EQ(
      error_text<BigRangeError>([&] { BigAdd(big("5" + repeat('0', 599)), big("5" + repeat('0', 599))); }),
      "Переполнение");
  // The largest magnitude itself is fine.
  EXPECT_EQ(text(BigAdd(big(nines), BigZero)), nines);
  EXPECT_EQ(text(BigSub(big(nines), BigOne)), repeat('9', 599) + "8");
}

TEST(BigNumbers, ProductOf300DigitNumbers) {
  const TBigNumber a = big(repeat('9', 300));
  const TBigNumber p = BigMul(a, a);  // (10^300 - 1)^2 = 10^600 - 2 * 10^300 + 1
  EXPECT_TRUE(valid(p));
  EXPECT_EQ(p.length, 600);
  EXPECT_EQ(text(p), repeat('9', 299) + "8" + repeat('0', 299) + "1");
  const TBigNumber n = BigMul(a, big("-" + repeat('9', 300)));
  EXPECT_EQ(text(n), "-" + text(p));
  EXPECT_EQ(text(BigMul(big("-" + repeat('1', 300)), big("-1" + repeat('0', 299)))),
            repeat('1', 300) + repeat('0', 299));
}

TEST(BigNumbers, ProductLengthLimit) {
  EXPECT_EQ(error_text<BigRangeError>([] { BigMul(big(repeat('1', 301)), big(repeat('1', 300))); }),
            "Переполнение при умножении");
  // The check is on the lengths, before anything is computed.
  EXPECT_EQ(error_text<BigRangeError>([] { BigMul(BigOne, big(repeat('1', 600))); }),
            "Переполнение при умножении");
  EXPECT_EQ(text(BigMul(BigOne, big(repeat('1', 599)))), repeat('1', 599));
}

TEST(BigNumbers, ZeroFactorGivesPositiveZero) {
  for (const char* other : {"-5", "5", "-123456789", "0"}) {
    for (const bool zero_first : {true, false}) {
      const TBigNumber r = zero_first ? BigMul(BigZero, big(other)) : BigMul(big(other), BigZero);
      EXPECT_TRUE(valid(r)) << other;
      EXPECT_TRUE(BigEqual(r, BigZero)) << other;
    }
  }
}

TEST(BigNumbers, DivisionTable) {
  const struct {
    std::string a, b, q, r;
  } table[] = {
      {"1234", "5", "246", "4"},
      {"1005", "5", "201", "0"},
      {"100", "5", "20", "0"},
      {"3", "5", "0", "3"},
      {"-7", "2", "-3", "-1"},
      {"7", "-2", "-3", "1"},
      {"-7", "-2", "3", "-1"},
      {"7", "2", "3", "1"},
      {"-6", "3", "-2", "0"},
      {"-3", "5", "0", "-3"},
      {"3", "-5", "0", "3"},
      {"0", "-7", "0", "0"},
      {"7", "7", "1", "0"},
      {"1015", "5", "203", "0"},
      {"10000", "5", "2000", "0"},
      {"12345", "123", "100", "45"},
      {"99999", "99999", "1", "0"},
      {"1" + repeat('0', 30), "7", "142857142857142857142857142857", "1"},
      {repeat('9', 600), "1", repeat('9', 600), "0"},
      {repeat('9', 600), repeat('9', 600), "1", "0"},
      {repeat('9', 599), repeat('9', 600), "0", repeat('9', 599)},
  };
  for (const auto& c : table) {
    TBigNumber q, r;
    BigDivMod(big(c.a), big(c.b), q, r);
    EXPECT_TRUE(valid(q)) << c.a << "/" << c.b;
    EXPECT_TRUE(valid(r)) << c.a << "/" << c.b;
    EXPECT_EQ(text(q), c.q) << c.a << "/" << c.b;
    EXPECT_EQ(text(r), c.r) << c.a << "/" << c.b;
    EXPECT_EQ(text(BigMod(big(c.a), big(c.b))), c.r) << c.a << "/" << c.b;
  }
}

TEST(BigNumbers, DivisionByZeroRaises) {
  EXPECT_EQ(error_text<BigDivisionByZero>([] { BigMod(big("12"), BigZero); }), "Деление на ноль");
  EXPECT_EQ(error_text<BigDivisionByZero>([] { BigMod(BigZero, BigZero); }), "Деление на ноль");
  // The unchecked entry raises the same instead of subtracting zero for ever.
  EXPECT_EQ(error_text<BigDivisionByZero>([] {
              TBigNumber q, r;
              BigDivMod(big("12"), BigZero, q, r);
            }),
            "Деление на ноль");
}

// Long random numbers: a = q * b + r, |r| < |b|, r zero or of the sign of a. The divisors take
// every length from 1 to 25 digits (a working remainder of up to 18-digit divisors fits a machine
// word, longer ones do not) and some far longer.
TEST(BigNumbers, DivisionIdentityOnLongNumbers) {
  std::mt19937_64 gen(7);
  auto random_big = [&](int digits) {
    std::uniform_int_distribution<int> digit(0, 9), sign(0, 1);
    std::string s = sign(gen) ? "-" : "";
    s += static_cast<char>('1' + digit(gen) % 9);
    for (int i = digits - 1; i > 0; --i) s += static_cast<char>('0' + digit(gen));
    return big(s);
  };
  std::uniform_int_distribution<int> long_length(1, 250);
  for (int i = 0; i < 600; ++i) {
    const TBigNumber a = random_big(long_length(gen));
    const TBigNumber b = random_big(i % 26 < 25 ? i % 26 + 1 : 120);
    TBigNumber q, r;
    BigDivMod(a, b, q, r);
    ASSERT_TRUE(valid(q));
    ASSERT_TRUE(valid(r));
    EXPECT_TRUE(BigEqual(BigAdd(BigMul(q, b), r), a)) << text(a) << " / " << text(b);
    TBigNumber abs_r = r, abs_b = b;
    abs_r.sign = 1;
    abs_b.sign = 1;
    EXPECT_TRUE(BigLess(abs_r, abs_b)) << text(a) << " / " << text(b);
    EXPECT_TRUE(BigEqual(r, BigZero) || r.sign == a.sign);
  }
}

// Every operation against 128-bit arithmetic on values of up to 18 digits.
TEST(BigNumbers, AgreesWithMachineArithmetic) {
  std::mt19937_64 gen(42);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t x = random_value(gen);
    std::int64_t y = random_value(gen);
    const TBigNumber a = BigFromInt64(x);
    const TBigNumber b = BigFromInt64(y);
    const TBigNumber sum = BigAdd(a, b), diff = BigSub(a, b), prod = BigMul(a, b);
    ASSERT_TRUE(valid(sum) && valid(diff) && valid(prod)) << x << " " << y;
    ASSERT_EQ(text(sum), int128_text(Int128{x} + y));
    ASSERT_EQ(text(diff), int128_text(Int128{x} - y));
    ASSERT_EQ(text(prod), int128_text(Int128{x} * y));
    ASSERT_EQ(BigLess(a, b), x < y) << x << " " << y;
    ASSERT_EQ(BigEqual(a, b), x == y);
    if (y == 0) y = 1;
    TBigNumber q, r;
    BigDivMod(a, BigFromInt64(y), q, r);
    ASSERT_EQ(BigToInt64(q), x / y) << x << " / " << y;
    ASSERT_EQ(BigToInt64(r), x % y) << x << " % " << y;
    ASSERT_TRUE(valid(q) && valid(r));
  }
}

TEST(BigNumbers, Comparisons) {
  const struct {
    std::string a, b;
    bool less, equal;
  } table[] = {
      {"-1", "0", true, false},
      {"0", "-1", false, false},
      {"-5", "-3", true, false},
      {"-3", "-5", false, false},
      {"3", "5", true, false},
      {"5", "3", false, false},
      {"5", "5", false, true},
      {"-5", "-5", false, true},
      {"5", "-5", false, false},
      {"99", "100", true, false},
      {"-100", "-99", true, false},
      {"0", "0", false, true},
      {repeat('9', 600), "1" + repeat('0', 599), false, false},
  };
  for (const auto& c : table) {
    EXPECT_EQ(BigLess(big(c.a), big(c.b)), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(BigEqual(big(c.a), big(c.b)), c.equal) << c.a << " = " << c.b;
  }
}

TEST(BigNumbers, PrefixNotLess) {
  const struct {
    std::string w, b;
    bool expected;
  } table[] = {
      {"", "5", false},        {"4", "5", false},      {"5", "5", true},     {"6", "5", true},
      {"10", "5", true},       {"99", "100", false},   {"100", "100", true}, {"101", "-100", true},
      {"1009", "1010", false}, {"1011", "1010", true},
  };
  for (const auto& c : table) {
    std::uint8_t w[8] = {};
    for (std::size_t i = 0; i < c.w.size(); ++i) w[i] = static_cast<std::uint8_t>(c.w[i] - '0');
    EXPECT_EQ(BigPrefixNotLess(static_cast<int>(c.w.size()), w, big(c.b)), c.expected)
        << c.w << " vs " << c.b;
  }
}

TEST(BigNumbers, ResultMayOverwriteAnOperand) {
  TBigNumber x = BigFromInt64(-123456789);
  x = BigMul(x, x);
  EXPECT_EQ(text(x), "15241578750190521");
  x = BigAdd(x, x);
  EXPECT_EQ(text(x), "30483157500381042");
  x = BigSub(x, x);
  EXPECT_TRUE(BigEqual(x, BigZero));
  TBigNumber a = BigFromInt64(1234), b = BigFromInt64(5);
  BigDivMod(a, b, a, b);
  EXPECT_EQ(text(a), "246");
  EXPECT_EQ(text(b), "4");
}

}  // namespace
