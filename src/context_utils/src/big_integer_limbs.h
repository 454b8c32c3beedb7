// Limb-level helpers shared by the BigInteger sources (not part of the interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace context_utils {
namespace limbs_detail {

using u128 = unsigned __int128;

// Drops zero limbs from the top so that the magnitude has one representation.
inline void trim(std::vector<uint64_t>& limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

// -1, 0 or +1 for the magnitudes of two trimmed limb arrays.
inline int compare_magnitude(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// floor((hi * 2^64 + lo) / d) with the remainder in *r. Requires hi < d, so
// the quotient fits a word (on x86-64 the hardware division faults otherwise).
inline uint64_t divide_words(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* r) {
#if defined(__x86_64__)
  uint64_t q;
  uint64_t rem;
  __asm__("divq %[d]" : "=a"(q), "=d"(rem) : [d] "rm"(d), "a"(lo), "d"(hi) : "cc");
  *r = rem;
  return q;
#else
  const u128 n = (static_cast<u128>(hi) << 64) | lo;
  const uint64_t q = static_cast<uint64_t>(n / d);
  *r = lo - q * d;
  return q;
#endif
}

}  // namespace limbs_detail
}  // namespace context_utils
