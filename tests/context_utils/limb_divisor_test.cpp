// Remainders by a prepared limb divisor against binary long division, one bit
// at a time. Limbs are drawn mostly from the values that steer a quotient
// estimate wrong (all ones, the top bit alone, zero), so the rare correction
// and add-back steps run.
#include "context_utils/limb_divisor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using context_utils::LimbDivisor;
using Limbs = std::vector<uint64_t>;

bool at_least(const Limbs& a, const Limbs& b) {  // equal sizes
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// u mod d, bit by bit: r = 2r + bit, minus d when r >= d.
Limbs binary_remainder(const Limbs& u, const Limbs& d) {
  Limbs r(d.size() + 1, 0), wide_d(d);
  wide_d.push_back(0);
  for (size_t bit = u.size() * 64; bit-- > 0;) {
    uint64_t carry = (u[bit / 64] >> (bit % 64)) & 1;
    for (uint64_t& limb : r) {
      const uint64_t next = limb >> 63;
      limb = (limb << 1) | carry;
      carry = next;
    }
    if (at_least(r, wide_d)) {
      uint64_t borrow = 0;
      for (size_t i = 0; i < r.size(); ++i) {
        const uint64_t before = r[i];
        r[i] = before - wide_d[i] - borrow;
        borrow = (before < wide_d[i] || (before == wide_d[i] && borrow)) ? 1 : 0;
      }
    }
  }
  r.pop_back();
  return r;
}

uint64_t awkward_limb(std::mt19937_64& rng) {
  const uint64_t choices[] = {0, 1, uint64_t{1} << 63, (uint64_t{1} << 63) - 1, ~uint64_t{0},
                              ~uint64_t{0} - 1};
  return rng() % 3 == 0 ? rng() : choices[rng() % 6];
}

TEST(LimbDivisor, RemaindersMatchBinaryLongDivision) {
  std::mt19937_64 rng(41);
  for (int trial = 0; trial < 20000; ++trial) {
    Limbs d(1 + rng() % 4);
    for (auto& limb : d) limb = awkward_limb(rng);
    if (d.back() == 0) d.back() = 1 + (rng() % 2) * (rng() >> 1);
    Limbs u(d.size() + rng() % 4);
    for (auto& limb : u) limb = awkward_limb(rng);

    const LimbDivisor divisor(d);
    Limbs scratch(u.size() + 1), remainder(d.size());
    divisor.remainder_of(u.data(), u.size(), scratch.data(), remainder.data());
    ASSERT_EQ(remainder, binary_remainder(u, d)) << "trial " << trial;
  }
}

TEST(LimbDivisor, RefusesAnUntrimmedOrEmptyDivisor) {
  EXPECT_THROW(LimbDivisor(Limbs{}), std::invalid_argument);
  EXPECT_THROW(LimbDivisor(Limbs{5, 0}), std::invalid_argument);
}

}  // namespace
