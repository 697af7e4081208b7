#include "acsdesk/core/BigNumbers.h"

#include <cstring>

// Numbers are right-aligned: position i (the i-th digit from the units digit, 1-based) is cell
// kBigDigits - i, and the digits of a number of length n, most significant first, are the n cells
// starting at cell kBigDigits - n. Every loop below runs over the operands' lengths only; the cells
// left of a number are never read, because they are known to be 0.

namespace {

constexpr TBigNumber make_zero() {
  TBigNumber z{};
  z.length = 1;
  z.sign = 1;
  return z;
}

constexpr TBigNumber make_one() {
  TBigNumber one = make_zero();
  one.digits[kBigDigits - 1] = 1;
  return one;
}

// The digits of n, most significant first (n.length of them).
inline const std::uint8_t* msd_first(const TBigNumber& n) { return n.digits + kBigDigits - n.length; }

inline bool is_zero(const TBigNumber& n) { return n.length == 1 && n.digits[kBigDigits - 1] == 0; }

// Compares |a| and |b|: negative, zero or positive.
int compare_magnitudes(const TBigNumber& a, const TBigNumber& b) {
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return std::memcmp(msd_first(a), msd_first(b), a.length);
}

// Sets length from the leftmost non-zero cell (zero gets length 1) and gives zero sign 1.
void normalise(TBigNumber& n, int max_length) {
  int len = max_length;
  while (len > 1 && n.digits[kBigDigits - len] == 0) --len;
  n.length = static_cast<std::uint16_t>(len);
  if (len == 1 && n.digits[kBigDigits - 1] == 0) n.sign = 1;
}

// A number from a digit string, most significant first, without leading zeros (an empty string is
// zero).
TBigNumber from_digit_string(const std::uint8_t* d, int n, std::uint8_t sign) {
  TBigNumber r = make_zero();
  if (n == 0) return r;
  std::memcpy(r.digits + kBigDigits - n, d, static_cast<std::size_t>(n));
  r.sign = sign;
  normalise(r, n);
  return r;
}

// Compares two digit strings of the same length n, most significant first.
inline int compare_digits(const std::uint8_t* x, const std::uint8_t* y, int n) {
  for (int i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// |w| >= |b| for a k-digit string w without leading zeros and the digits bd of |b| (lb of them).
inline bool prefix_not_less(int k, const std::uint8_t* w, const std::uint8_t* bd, int lb) {
  if (k != lb) return k > lb;
  return compare_digits(w, bd, lb) >= 0;
}

// A number from a 64-bit magnitude.
TBigNumber from_magnitude(std::uint64_t m, std::uint8_t sign) {
  TBigNumber r = make_zero();
  int len = 0;
  do {
    ++len;
    r.digits[kBigDigits - len] = static_cast<std::uint8_t>(m % 10);
    m /= 10;
  } while (m != 0);
  r.length = static_cast<std::uint16_t>(len);
  r.sign = sign;
  if (is_zero(r)) r.sign = 1;
  return r;
}

// Schoolbook long division of |a| by |b| in base 10, each quotient digit found by repeated
// subtraction:
//   - while the working remainder w is at least |b|, subtract |b| and count; the count (1 to 9)
//     is the next quotient digit;
//   - otherwise bring down the next digit of |a| into w (w never starts with a 0); a bring-down
//     that follows another one after the first subtraction stands for a quotient digit 0, and so
//     does a last bring-down that no subtraction followed.
// Gives the quotient digits (most significant first) in qd and their count in qn, when qd is not
// null, and the remainder, with the sign of a, in r.
//
// w is below 10 * |b| at every step, so for a divisor of up to 18 digits it fits a 64-bit word
// and is kept as one; longer divisors keep it as a digit string. Both give the same digits.
void divide_magnitudes(const TBigNumber& a, const TBigNumber& b, std::uint8_t* qd, int* qn, TBigNumber& r) {
  const int la = a.length;
  const int lb = b.length;
  const std::uint8_t* ad = msd_first(a);
  const std::uint8_t* bd = msd_first(b);
  int count_q = 0;
  auto put_quotient_digit = [&](int digit) {
    if (qd) qd[count_q] = static_cast<std::uint8_t>(digit);
    ++count_q;
  };
  int next = 0;             // next digit of |a| to bring down
  bool subtracted = false;  // a subtraction has happened
  bool pending = false;     // a digit was brought down since the last subtraction

  if (lb <= 18) {
    std::uint64_t bv = 0;
    for (int j = 0; j < lb; ++j) bv = bv * 10 + bd[j];
    std::uint64_t w = 0;  // an empty w is 0, and a w of k digits without a leading 0 is its value
    for (;;) {
      if (w >= bv) {
        subtracted = true;
        pending = false;
        int count = 0;
        do {
          w -= bv;
          ++count;
        } while (w >= bv);
        put_quotient_digit(count);
      } else if (next == la) {
        if (pending) put_quotient_digit(0);
        break;
      } else {
        w = w * 10 + ad[next++];
        if (subtracted && pending) put_quotient_digit(0);
        pending = true;
      }
    }
    if (qn) *qn = count_q;
    r = from_magnitude(w, a.sign);
    return;
  }

  // One cell per digit brought down, so w never outgrows the length of a.
  std::uint8_t w[kBigDigits];
  int ws = 0;
  int we = 0;
  for (;;) {
    if (prefix_not_less(we - ws, w + ws, bd, lb)) {
      subtracted = true;
      pending = false;
      int count = 0;
      do {
        // w -= |b|, aligned at the units digit; w >= |b| here, so no borrow is left.
        int borrow = 0;
        int i = we - 1;
        for (int j = lb - 1; j >= 0; --j, --i) {
          const int t = w[i] - bd[j] - borrow;
          borrow = t < 0;
          w[i] = static_cast<std::uint8_t>(t + 10 * borrow);
        }
        for (; borrow; --i) {
          const int t = w[i] - 1;
          borrow = t < 0;
          w[i] = static_cast<std::uint8_t>(t + 10 * borrow);
        }
        while (ws < we && w[ws] == 0) ++ws;
        ++count;
      } while (prefix_not_less(we - ws, w + ws, bd, lb));
      put_quotient_digit(count);
    } else if (next == la) {
      if (pending) put_quotient_digit(0);
      break;
    } else {
      const std::uint8_t digit = ad[next++];
      if (!(ws == we && digit == 0)) w[we++] = digit;
      if (subtracted && pending) put_quotient_digit(0);
      pending = true;
    }
  }
  if (qn) *qn = count_q;
  r = from_digit_string(w + ws, we - ws, a.sign);
}

}  // namespace

constinit const TBigNumber BigZero = make_zero();
constinit const TBigNumber BigOne = make_one();

TBigNumber BigFromInt64(std::int64_t v) {
  // Unsigned negation gives the magnitude of the most negative value too.
  const std::uint64_t m = v >= 0 ? static_cast<std::uint64_t>(v) : 0 - static_cast<std::uint64_t>(v);
  return from_magnitude(m, v >= 0 ? 1 : 0);
}

std::int64_t BigToInt64(TBigNumber a) {
  // Unsigned arithmetic wraps modulo 2^64, which is the defined result for any length.
  std::uint64_t r = 0;
  const std::uint8_t* d = msd_first(a);
  for (int i = 0; i < a.length; ++i) r = r * 10 + d[i];
  if (a.sign == 0) r = 0 - r;
  return static_cast<std::int64_t>(r);
}

TBigNumber BigAdd(TBigNumber a, TBigNumber b) {
  if (a.sign == b.sign) {
    // Add magnitudes into a copy of the longer operand (of a when the lengths are equal).
    const bool a_longer = a.length >= b.length;
    TBigNumber r = a_longer ? a : b;
    const TBigNumber& other = a_longer ? b : a;
    const int L = r.length;
    const int S = other.length;
    int carry = 0;
    int i = 1;
    for (;; ++i) {
      const int t = r.digits[kBigDigits - i] + other.digits[kBigDigits - i] + carry;
      r.digits[kBigDigits - i] = static_cast<std::uint8_t>(t % 10);
      carry = t / 10;
      if (i >= L + 1 || i >= kBigDigits) break;
      if (!(i < S || carry != 0)) break;
    }
    if (i == kBigDigits && carry != 0) throw BigRangeError("Переполнение");
    r.length = static_cast<std::uint16_t>(i == L + 1 && r.digits[kBigDigits - i] != 0 ? L + 1 : L);
    r.sign = a.sign;
    if (is_zero(r)) r.sign = 1;
    return r;
  }

  // Signs differ: subtract the smaller magnitude from the larger.
  const int cmp = compare_magnitudes(a, b);
  if (cmp == 0) return BigZero;
  TBigNumber r = cmp > 0 ? a : b;  // X, the operand of larger magnitude
  const TBigNumber& y = cmp > 0 ? b : a;
  const int lx = r.length;
  const int ly = y.length;
  int borrow = 0;
  for (int i = 1; i <= lx && (i <= ly || borrow); ++i) {
    int t = r.digits[kBigDigits - i] - y.digits[kBigDigits - i] - borrow;
    borrow = t < 0;
    r.digits[kBigDigits - i] = static_cast<std::uint8_t>(borrow ? t + 10 : t);
  }
  normalise(r, lx);
  return r;
}

TBigNumber BigSub(TBigNumber a, TBigNumber b) {
  b.sign = b.sign ? 0 : 1;
  return BigAdd(a, b);
}

TBigNumber BigMul(TBigNumber a, TBigNumber b) {
  const int la = a.length;
  const int lb = b.length;
  if (la + lb > kBigDigits) throw BigRangeError("Переполнение при умножении");

  // Column sums of the digit products (units first), then one pass of carries: the same digits
  // as adding the rows a * b_j one by one, in fewer steps. A column sum is at most 600 * 81.
  const int s = la + lb;
  std::uint32_t acc[kBigDigits];
  std::memset(acc, 0, sizeof(acc[0]) * static_cast<std::size_t>(s));
  const std::uint8_t* ad = a.digits + kBigDigits - 1;  // ad[-i]: position i + 1 of a
  const std::uint8_t* bd = b.digits + kBigDigits - 1;
  for (int j = 0; j < lb; ++j) {
    const std::uint32_t bj = bd[-j];
    if (bj == 0) continue;
    std::uint32_t* col = acc + j;
    for (int i = 0; i < la; ++i) col[i] += ad[-i] * bj;
  }
  TBigNumber r = BigZero;
  std::uint32_t carry = 0;
  for (int k = 0; k < s; ++k) {
    const std::uint32_t t = acc[k] + carry;
    r.digits[kBigDigits - 1 - k] = static_cast<std::uint8_t>(t % 10);
    carry = t / 10;
  }
  // The product of an la-digit and an lb-digit number has s or s - 1 digits, unless it is zero.
  if (r.digits[kBigDigits - s] != 0) {
    r.length = static_cast<std::uint16_t>(s);
  } else if (s - 1 >= 1 && r.digits[kBigDigits - (s - 1)] != 0) {
    r.length = static_cast<std::uint16_t>(s - 1);
  } else {
    r.length = 1;
  }
  r.sign = is_zero(r) || a.sign == b.sign ? 1 : 0;
  return r;
}

void BigDivMod(TBigNumber a, TBigNumber b, TBigNumber& q, TBigNumber& r) {
  // A zero divisor would make the subtraction loop endless; it gets the division error instead.
  if (is_zero(b)) throw BigDivisionByZero("Деление на ноль");
  std::uint8_t qd[kBigDigits];
  int qn = 0;
  TBigNumber rem;
  divide_magnitudes(a, b, qd, &qn, rem);
  TBigNumber quo = from_digit_string(qd, qn, 1);
  quo.sign = is_zero(quo) || a.sign == b.sign ? 1 : 0;
  q = quo;
  r = rem;
}

TBigNumber BigMod(TBigNumber a, TBigNumber b) {
  if (BigEqual(b, BigZero)) throw BigDivisionByZero("Деление на ноль");
  TBigNumber rem;
  divide_magnitudes(a, b, nullptr, nullptr, rem);
  return rem;
}

bool BigEqual(TBigNumber a, TBigNumber b) {
  if (a.length != b.length || a.sign != b.sign) return false;
  return std::memcmp(msd_first(a), msd_first(b), a.length) == 0;
}

bool BigLess(TBigNumber a, TBigNumber b) {
  if (a.sign == 0 && b.sign != 0) return true;
  if (a.sign != 0 && b.sign == 0) return false;
  // Same signs: a - b is negative and not zero exactly when the magnitudes compare this way.
  const int cmp = compare_magnitudes(a, b);
  return a.sign != 0 ? cmp < 0 : cmp > 0;
}

bool BigPrefixNotLess(int k, const std::uint8_t* w, TBigNumber b) {
  if (k > b.length) return true;
  if (k < b.length) return false;
  return std::memcmp(w, msd_first(b), b.length) >= 0;
}
