#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>

#include "acsdesk/core/BigNumbers.h"
#include "acsdesk/core/encrypt.h"
#include "tests/unit/acsdesk/core/crypto_support.h"

using namespace cryptotest;

namespace {

constexpr std::int64_t kTwoTo32 = std::int64_t{1} << 32;

TEST(ModPow, AgreesWithReferenceArithmetic) {
  std::mt19937_64 gen(1);
  std::uniform_int_distribution<std::int64_t> base(-10'000'000'000, 10'000'000'000);
  std::uniform_int_distribution<std::int64_t> exp(-5, std::int64_t{1} << 34);
  std::uniform_int_distribution<std::int64_t> modulus(1, std::int64_t{1} << 33);
  for (int i = 0; i < 1500; ++i) {
    const std::int64_t b = base(gen), e = exp(gen), n = modulus(gen);
    ASSERT_EQ(mod_pow(b, e, n), reference_mod_pow(b, e, n)) << b << "^" << e << " mod " << n;
  }
}

TEST(ModPow, Cases) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t base, exp, modulus, expected;
  } table[] = {
      {12345, 0, 4294049777, 1},   // exponent 0 gives 1
      {12345, -3, 4294049777, 1},  // so does a negative one
      {7, 0, 1, 1},
      {0, 5, 7, 0},
      {1, 33, 97, 1},
      {2, 10, 1000, 24},
      {5, 3, 7, 6},
      {-5, 3, 7, -6},  // a negative base keeps its sign for an odd exponent
      {-5, 2, 7, 4},
      {10, 1, 7, 3},
      {-10, 1, 7, -3},
      {min, 3, -1, 0},  // the most negative base by -1
      {3, max, 1'000'000'007, reference_mod_pow(3, max, 1'000'000'007)},
      {max, max, max, reference_mod_pow(max, max, max)},
  };
  for (const auto& c : table) {
    EXPECT_EQ(mod_pow(c.base, c.exp, c.modulus), c.expected)
        << c.base << "^" << c.exp << " mod " << c.modulus;
  }
}

TEST(ModPow, ZeroModulusRaisesInsteadOfCrashing) {
  EXPECT_THROW(mod_pow(5, 3, 0), BigDivisionByZero);
  EXPECT_THROW(mod_pow(0, 0, 0), BigDivisionByZero);
}

TEST(Primes, NamedValues) {
  EXPECT_TRUE(is_prime(20011));
  EXPECT_TRUE(is_prime(90001));
  EXPECT_FALSE(is_prime(20001));  // 3 * 59 * 113
  EXPECT_EQ(next_prime(89999), 90001);
  EXPECT_EQ(next_prime(20000), 20011);
  EXPECT_EQ(next_prime(20011), 20011);
  EXPECT_EQ(next_prime(65522), 65537);
}

TEST(Primes, RejectsEveryEvenNumberOfTheKeyRange) {
  for (std::int64_t a = 20000; a <= 90002; a += 2) ASSERT_FALSE(is_prime(a)) << a;
}

TEST(Primes, AcceptsExactlyThePrimesAtBothEndsOfTheKeyRange) {
  for (const auto& [from, to] : {std::pair{20000, 20700}, std::pair{89300, 90001}}) {
    for (std::int64_t a = from; a <= to; ++a) ASSERT_EQ(is_prime(a), trial_division_prime(a)) << a;
  }
}

TEST(GenKeys, DrawsAgainUntilTheKeySetWorks) {
  ScriptedRandom source({
      20011 - 20000, 20011 - 20000, 20021 - 20000,  // p = q
      89989 - 20000, 90001 - 20000, 20011 - 20000,  // qq = 8,099,100,011 is not below 2^32
      40127 - 20000, 20021 - 20000, 20063 - 20000,  // e = 20063 divides p - 1 = 2 * 20063
      20021 - 20000, 80429 - 20000, 20107 - 20000,  // e = 20107 divides q - 1 = 4 * 20107
      65520 - 20000, 65530 - 20000, 20000 - 20000,  // next primes 65521, 65537 and 20011
  });
  RandomScope scope(&source);
  gen_keys();
  EXPECT_EQ(source.left(), 0u);
  EXPECT_EQ(source.seeds, 1);
  EXPECT_EQ(source.ranges, std::vector<int>(15, 70000));
  EXPECT_EQ(globals::prime_p, 65521);
  EXPECT_EQ(globals::prime_q, 65537);
  EXPECT_EQ(globals::qq, 65521LL * 65537);
  EXPECT_EQ(globals::key_o, 20011);
  EXPECT_EQ(globals::key_c, inverse(20011, 65520LL * 65536));
}

TEST(GenKeys, SeedsFromTheClockAtEveryCall) {
  ScriptedRandom source({10000, 20000, 30000, 10000, 20000, 30000});
  RandomScope scope(&source);
  const rtl::TDateTime date_before = globals::key_date = 45000.5;
  gen_keys();
  gen_keys();
  EXPECT_EQ(source.seeds, 2);
  EXPECT_EQ(globals::key_date, date_before);  // the stored key set's date is not touched
}

TEST(GenKeys, GeneratedKeySetsAreSound) {
  rtl::set_random_source(nullptr);
  for (int i = 0; i < 40; ++i) {
    gen_keys();
    const std::int64_t p = globals::prime_p, q = globals::prime_q, e = globals::key_o, d = globals::key_c;
    SCOPED_TRACE(::testing::Message() << "p=" << p << " q=" << q << " e=" << e << " d=" << d);
    for (const std::int64_t v : {p, q, e}) {
      ASSERT_GE(v, 20011);
      ASSERT_LE(v, 90001);
      ASSERT_TRUE(trial_division_prime(v));
    }
    ASSERT_NE(p, q);
    ASSERT_EQ(globals::qq, p * q);
    ASSERT_LT(globals::qq, kTwoTo32);
    ASSERT_NE((p - 1) % e, 0);
    ASSERT_NE((q - 1) % e, 0);
    const std::int64_t phi = (p - 1) * (q - 1);
    ASSERT_GT(d, 0);
    ASSERT_LT(d, phi);
    ASSERT_EQ(static_cast<std::int64_t>(Int128{e} * d % phi), 1);
    for (const std::int64_t m : {0, 1, 2, 255, 256, 31337, 65534, 65535}) {
      const std::int64_t c = mod_pow(m, d, globals::qq);
      ASSERT_LT(c, kTwoTo32);
      ASSERT_EQ(mod_pow(c, e, globals::qq), m);
    }
  }
}

// Every plain block value comes back under key sets at the small end, in the middle and at the
// top of the moduli below 2^32.
class EveryBlockValue : public ::testing::TestWithParam<std::array<int, 3>> {};

TEST_P(EveryBlockValue, RoundTrips) {
  const auto [p_from, q_from, e_from] = GetParam();
  const KeySet k = make_keys(p_from, q_from, e_from);
  for (std::int64_t m = 0; m < 65536; ++m) {
    const std::int64_t c = mod_pow(m, k.d, k.n);
    ASSERT_GE(c, 0);
    ASSERT_LT(c, kTwoTo32);
    ASSERT_EQ(mod_pow(c, k.e, k.n), m) << "block " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(KeySets, EveryBlockValue,
                         ::testing::Values(std::array<int, 3>{20000, 20012, 20022},
                                           std::array<int, 3>{47000, 52000, 89000},
                                           std::array<int, 3>{65520, 65530, 20000}));

}  // namespace
