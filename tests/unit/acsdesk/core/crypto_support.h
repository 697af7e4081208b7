// Shared pieces of the RSA tests: scripted random draws, a reference modular power and key sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "acsdesk/core/BigNumbers.h"
#include "acsdesk/core/encrypt.h"
#include "platform/rtl/random.h"

namespace cryptotest {

// 128-bit integers for reference arithmetic (a compiler extension).
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Gives the scripted values in order and records how it was used.
class ScriptedRandom : public rtl::RandomSource {
 public:
  explicit ScriptedRandom(std::vector<int> draws) : draws_(draws.begin(), draws.end()) {}
  void seed(std::uint64_t) override { ++seeds; }
  int next(int range) override {
    ranges.push_back(range);
    if (draws_.empty()) {
      ADD_FAILURE() << "more draws than scripted";
      return 0;
    }
    const int v = draws_.front();
    draws_.pop_front();
    return v;
  }
  std::size_t left() const { return draws_.size(); }

  int seeds = 0;
  std::vector<int> ranges;

 private:
  std::deque<int> draws_;
};

// Installs a random source for the life of a scope.
class RandomScope {
 public:
  explicit RandomScope(rtl::RandomSource* source) { rtl::set_random_source(source); }
  ~RandomScope() { rtl::set_random_source(nullptr); }
};

// The modular power of the RSA unit in 128-bit arithmetic: the same steps, remainders with the
// sign of the dividend.
inline std::int64_t reference_mod_pow(std::int64_t base, std::int64_t exp, std::int64_t modulus) {
  Int128 r = 1;
  Int128 b = modulus == -1 ? 0 : base % modulus;
  if (exp > 0) {
    const auto e = static_cast<std::uint64_t>(exp);
    for (std::uint64_t mask = 1; mask != 0 && mask <= e; mask <<= 1) {
      if ((e & mask) != 0) r = (r * b) % modulus;
      b = (b * b) % modulus;
    }
  }
  return static_cast<std::int64_t>(r);
}

inline bool trial_division_prime(std::int64_t n) {
  if (n < 2) return false;
  for (std::int64_t i = 2; i * i <= n; ++i)
    if (n % i == 0) return false;
  return true;
}

// Inverse of e modulo phi by the extended Euclidean algorithm, in [1, phi).
inline std::int64_t inverse(std::int64_t e, std::int64_t phi) {
  Int128 r0 = phi, r1 = e, t0 = 0, t1 = 1;
  while (r1 != 0) {
    const Int128 k = r0 / r1;
    const Int128 r2 = r0 - k * r1, t2 = t0 - k * t1;
    r0 = r1, r1 = r2, t0 = t1, t1 = t2;
  }
  return static_cast<std::int64_t>((t0 % phi + phi) % phi);
}

struct KeySet {
  std::int64_t p, q, n, e, d;
};

// A key set made by gen_keys from draws that land on the given values (each draw is value - 20000,
// and the key is the next prime from there).
inline KeySet make_keys(int p_from, int q_from, int e_from) {
  ScriptedRandom source({p_from - 20000, q_from - 20000, e_from - 20000});
  RandomScope scope(&source);
  gen_keys();
  EXPECT_EQ(source.left(), 0u) << "the key set was drawn again";
  return {globals::prime_p, globals::prime_q, globals::qq, globals::key_o, globals::key_c};
}

inline void use_keys(const KeySet& k) {
  globals::prime_p = k.p;
  globals::prime_q = k.q;
  globals::qq = k.n;
  globals::key_o = k.e;
  globals::key_c = k.d;
}

}  // namespace cryptotest
