#pragma once
// Remainders of fixed-width numbers in 64-bit limbs by one positive divisor
// prepared once: long division with a normalised divisor (Knuth's algorithm
// D), with no allocation per division. CRT reconstruction reduces one sum per
// row of residues with it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace context_utils {

class LimbDivisor {
 public:
  // limbs: the divisor, least significant first, with a nonzero top limb.
  // Throws std::invalid_argument for an empty array or a zero top limb.
  explicit LimbDivisor(std::vector<uint64_t> limbs);

  size_t size() const { return limbs_.size(); }
  const std::vector<uint64_t>& limbs() const { return limbs_; }

  // remainder[0 .. size()) := u mod divisor, for u of u_size >= size() limbs.
  // scratch holds u_size + 1 limbs of working space; u is not written.
  void remainder_of(const uint64_t* u, size_t u_size, uint64_t* scratch,
                    uint64_t* remainder) const;

 private:
  std::vector<uint64_t> limbs_;
  std::vector<uint64_t> normalised_;  // limbs_ shifted left until the top bit is set
  unsigned shift_ = 0;
};

}  // namespace context_utils
