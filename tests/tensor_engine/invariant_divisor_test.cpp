// Division by a prepared divisor and the Shoup product against plain
// unsigned 128-bit division.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tensor_engine/exact_arith.h"

namespace {

using tensor_engine::InvariantDivisor;
using tensor_engine::shoup_mul_lazy;
using u128 = unsigned __int128;

// The divisors span 1 to 2^64 - 1 and include exact powers of two, the ends of the divisor range.
const std::vector<uint64_t> kDivisors = {
    1,
    3,
    65537,
    (uint64_t{1} << 31) - 1,
    (uint64_t{1} << 62) - 57,  // the range of the transforms' primes
    uint64_t{1} << 62,
    uint64_t{1} << 63,
    ~uint64_t{0},
};

TEST(InvariantDivisor, QuotientsEqualThoseOf128BitDivision) {
  std::mt19937_64 rng(21);
  for (uint64_t d : kDivisors) {
    SCOPED_TRACE(d);
    const InvariantDivisor divisor(d);
    // Factors 0, 1, d - 1 and d / 2 plus 200 random ones, all below d; for d = 1 every factor is
    // 0.
    std::vector<uint64_t> factors = {0, 1, d - 1, d / 2};
    for (int i = 0; i < 200; ++i) factors.push_back(rng() % d);
    for (uint64_t w : factors) {
      // The expected quotient is floor(w · 2^64 / d), taken with unsigned 128-bit division.
      ASSERT_EQ(divisor.shoup_quotient(w), static_cast<uint64_t>((u128(w) << 64) / d)) << w;
    }
    for (int i = 0; i < 200; ++i) {
      // Keeping the high word below normalised keeps the 128-bit quotient under 2^64, so it fits
      // the uint64 it is compared with.
      const uint64_t high = rng() % divisor.normalised;
      // Every third low word is all ones, the largest value the low half can take.
      const uint64_t low = i % 3 == 0 ? ~uint64_t{0} : rng();
      const u128 dividend = (u128(high) << 64) | low;
      ASSERT_EQ(divisor.divide_normalised(high, low),
                static_cast<uint64_t>(dividend / divisor.normalised));
    }
  }
}

TEST(InvariantDivisor, FactorsAtOrAboveTheDivisorAreReducedFirst) {
  const InvariantDivisor divisor(97);
  for (uint64_t w : {uint64_t{97}, uint64_t{98}, ~uint64_t{0}}) {
    // A factor at or above 97 gives the quotient of its remainder: 98 gives floor(1 · 2^64 / 97).
    EXPECT_EQ(divisor.shoup_quotient(w), static_cast<uint64_t>((u128(w % 97) << 64) / 97));
  }
}

TEST(ShoupProduct, CongruentToTheProductAndBelowTwiceTheModulus) {
  std::mt19937_64 rng(22);
  for (uint64_t q : {uint64_t{3}, uint64_t{65537}, (uint64_t{1} << 62) - 57,
                     (uint64_t{1} << 63) - 25}) {
    SCOPED_TRACE(q);
    const InvariantDivisor divisor(q);
    for (int i = 0; i < 500; ++i) {
      const uint64_t w = i % 7 == 0 ? q - 1 : rng() % q;
      // Every fifth multiplier is 2^64 - 1, which is not reduced below q.
      const uint64_t a = i % 5 == 0 ? ~uint64_t{0} : rng();
      const uint64_t r = shoup_mul_lazy(a, w, divisor.shoup_quotient(w), q);
      ASSERT_LT(r, 2 * q);
      // The reference reduces the exact 128-bit product w · a modulo q.
      ASSERT_EQ(r % q, static_cast<uint64_t>(u128(w) * a % q));
    }
  }
}

}  // namespace
