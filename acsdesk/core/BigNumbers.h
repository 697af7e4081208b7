// Signed decimal whole numbers of up to 600 digits, one digit per cell, with addition,
// subtraction, multiplication, truncating division and conversion from and to 64-bit integers.
//
// The RSA unit computes every product of two residues here: the modulus has up to ten digits, so
// such a product has up to twenty and no longer fits a signed 64-bit integer.
//
// A number is a fixed-size value, copied whole when passed or assigned; nothing here allocates.
// Every operation takes its operands by value, so a result may be stored over an operand.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

constexpr int kBigDigits = 600;

// digits holds one decimal digit per cell, right-aligned: the units digit is in cell 599, the most
// significant one in cell 600 - length. Invariants kept by every operation:
//   - every cell left of the number holds 0;
//   - the most significant digit is not 0, except for the value zero;
//   - zero is length 1, digit 0, sign 1.
struct TBigNumber {
  std::uint8_t digits[kBigDigits];
  std::uint16_t length;  // digits of the magnitude, 1 to 600
  std::uint8_t sign;     // 1 = zero or positive, 0 = negative
};

// Addition, subtraction or multiplication whose result would need more than 600 digits.
class BigRangeError : public std::range_error {
 public:
  explicit BigRangeError(const std::string& message) : std::range_error(message) {}
};

// Division by zero.
class BigDivisionByZero : public std::runtime_error {
 public:
  explicit BigDivisionByZero(const std::string& message = "Деление на ноль") : std::runtime_error(message) {}
};

extern const TBigNumber BigZero;
extern const TBigNumber BigOne;

// The number v (the most negative 64-bit value included).
TBigNumber BigFromInt64(std::int64_t v);
// The value of a modulo 2^64, read as a signed number; never fails.
std::int64_t BigToInt64(TBigNumber a);

// a + b and a - b; raise BigRangeError("Переполнение") on a carry out of the 600th digit.
TBigNumber BigAdd(TBigNumber a, TBigNumber b);
TBigNumber BigSub(TBigNumber a, TBigNumber b);
// a * b; raises BigRangeError("Переполнение при умножении") when the lengths add up to more than 600.
TBigNumber BigMul(TBigNumber a, TBigNumber b);

// Truncating division: a = q * b + r with |r| < |b|, r zero or of the sign of a. A zero b raises
// BigDivisionByZero("Деление на ноль"), as BigMod does.
void BigDivMod(TBigNumber a, TBigNumber b, TBigNumber& q, TBigNumber& r);
// The remainder of BigDivMod; raises BigDivisionByZero("Деление на ноль") when b is zero.
TBigNumber BigMod(TBigNumber a, TBigNumber b);

// Same length, sign and digits.
bool BigEqual(TBigNumber a, TBigNumber b);
// a < b.
bool BigLess(TBigNumber a, TBigNumber b);
// Whether the k-digit number w (most significant digit first) is at least |b|.
bool BigPrefixNotLess(int k, const std::uint8_t* w, TBigNumber b);
