// Long division of fixed-width limb numbers by a prepared divisor.
#include "context_utils/limb_divisor.h"

#include <stdexcept>
#include <utility>

namespace context_utils {

using u128 = unsigned __int128;

LimbDivisor::LimbDivisor(std::vector<uint64_t> limbs) : limbs_(std::move(limbs)) {
  if (limbs_.empty() || limbs_.back() == 0) {
    throw std::invalid_argument("LimbDivisor: the divisor must be a positive trimmed number");
  }
  shift_ = static_cast<unsigned>(__builtin_clzll(limbs_.back()));
  normalised_.resize(limbs_.size());
  for (size_t i = limbs_.size(); i-- > 0;) {
    const uint64_t below = i > 0 && shift_ > 0 ? limbs_[i - 1] >> (64 - shift_) : 0;
    normalised_[i] = (limbs_[i] << shift_) | below;
  }
}

void LimbDivisor::remainder_of(const uint64_t* u, size_t u_size, uint64_t* scratch,
                               uint64_t* remainder) const {
  const size_t n = size();
  // Normalise the dividend by the same shift_, one limb longer.
  scratch[u_size] = shift_ > 0 ? u[u_size - 1] >> (64 - shift_) : 0;
  for (size_t i = u_size; i-- > 0;) {
    const uint64_t below = i > 0 && shift_ > 0 ? u[i - 1] >> (64 - shift_) : 0;
    scratch[i] = (u[i] << shift_) | below;
  }
  const uint64_t top = normalised_[n - 1];
  if (n == 1) {
    uint64_t rem = scratch[u_size];
    for (size_t i = u_size; i-- > 0;) {
      const u128 dividend = (u128(rem) << 64) | scratch[i];
      rem = static_cast<uint64_t>(dividend % top);
    }
    remainder[0] = rem >> shift_;
    return;
  }
  const uint64_t second = normalised_[n - 2];
  for (size_t j = u_size - n + 1; j-- > 0;) {
    // Estimate the quotient digit from the top two limbs, then correct it
    // with the third (at most two steps), as in Knuth's algorithm D.
    const u128 head = (u128(scratch[j + n]) << 64) | scratch[j + n - 1];
    u128 digit = head / top;
    u128 rest = head - digit * top;
    while (digit >> 64 != 0 || digit * second > ((rest << 64) | scratch[j + n - 2])) {
      --digit;
      rest += top;
      if (rest >> 64 != 0) break;
    }
    // scratch[j .. j+n] -= digit * normalised.
    uint64_t borrow = 0;
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
      const u128 product = u128(static_cast<uint64_t>(digit)) * normalised_[i] + carry;
      carry = static_cast<uint64_t>(product >> 64);
      const uint64_t low = static_cast<uint64_t>(product);
      const uint64_t before = scratch[i + j];
      const uint64_t after = before - low - borrow;
      borrow = (before < low || (before == low && borrow)) ? 1 : 0;
      scratch[i + j] = after;
    }
    const uint64_t before = scratch[j + n];
    scratch[j + n] = before - carry - borrow;
    if (before < u128(carry) + borrow) {
      // The digit was one too large: add the divisor back.
      uint64_t add_carry = 0;
      for (size_t i = 0; i < n; ++i) {
        const u128 sum = u128(scratch[i + j]) + normalised_[i] + add_carry;
        scratch[i + j] = static_cast<uint64_t>(sum);
        add_carry = static_cast<uint64_t>(sum >> 64);
      }
      scratch[j + n] += add_carry;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t above = i + 1 < n && shift_ > 0 ? scratch[i + 1] << (64 - shift_) : 0;
    remainder[i] = (shift_ > 0 ? scratch[i] >> shift_ : scratch[i]) | above;
  }
}

}  // namespace context_utils
