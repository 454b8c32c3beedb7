// CRT reconstruction of residue rows into big integers.
//
// The reference procedure keeps a signed big-integer accumulator, adds each
// residue times its term and takes the truncating remainder by Q after every
// step, then reduces by the modulus and lifts a negative result. After the
// steps the accumulator is congruent to sum_j r_j T_j modulo Q and smaller
// than Q in magnitude, so when the modulus is Q itself the result is the
// canonical residue of that sum in [0, Q), whatever the signs met on the way.
// That case (the one decryption uses) is computed here in fixed-width limbs:
// the terms are reduced into [0, Q) once per call, each row sums r_j t_j
// exactly and is reduced once. Any other modulus, and residues of another
// element type (read through the tensor library's conversion), follow the
// reference procedure step by step.
#include <ATen/ATen.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "context_utils/context.h"
#include "context_utils/limb_divisor.h"

namespace context_utils {
namespace {

using u128 = unsigned __int128;

// acc += factor * term, acc holding acc_size limbs with room for the carry.
void add_product(uint64_t* acc, size_t acc_size, uint64_t factor, const uint64_t* term,
                 size_t term_size) {
  uint64_t carry = 0;
  size_t i = 0;
  for (; i < term_size; ++i) {
    const u128 sum = u128(factor) * term[i] + acc[i] + carry;
    acc[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  for (; carry != 0 && i < acc_size; ++i) {
    const u128 sum = u128(acc[i]) + carry;
    acc[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
}

// -1, 0, +1 for two numbers of `size` limbs.
int compare_limbs(const uint64_t* a, const uint64_t* b, size_t size) {
  for (size_t i = size; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// a -= b, both of `size` limbs, a >= b.
void subtract_limbs(uint64_t* a, const uint64_t* b, size_t size) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint64_t before = a[i];
    a[i] = before - b[i] - borrow;
    borrow = (before < b[i] || (before == b[i] && borrow)) ? 1 : 0;
  }
}

BigInteger from_limbs(const uint64_t* limbs, size_t size) {
  while (size > 0 && limbs[size - 1] == 0) --size;
  BigInteger value;
  value.limbs.assign(limbs, limbs + size);
  return value;
}

// The canonical residue of `value` modulo Q, as Q.size() limbs.
std::vector<uint64_t> canonical_limbs(const BigInteger& value, const BigInteger& q) {
  BigInteger r = BigInteger::mod(value, q);
  if (BigInteger::is_negative(r)) r = BigInteger::add_signed(r, true, q, false);
  std::vector<uint64_t> limbs(q.limbs.size(), 0);
  std::copy(r.limbs.begin(), r.limbs.end(), limbs.begin());
  return limbs;
}

// Rows of int64 residues against terms reduced modulo Q; modulus = Q.
std::vector<BigInteger> reconstruct_modulo_q(const int64_t* rows, int64_t row_count,
                                             int64_t row_stride,
                                             const std::vector<BigInteger>& terms,
                                             const BigInteger& q) {
  const LimbDivisor divisor(q.limbs);
  const size_t n = divisor.size();
  const size_t term_count = terms.size();
  std::vector<uint64_t> reduced(term_count * n);
  for (size_t j = 0; j < term_count; ++j) {
    const std::vector<uint64_t> t = canonical_limbs(terms[j], q);
    std::copy(t.begin(), t.end(), reduced.begin() + j * n);
  }
  // Each sum of |r_j| t_j is below term_count * 2^63 * Q: two limbs of room.
  const size_t acc_size = n + 2;
  std::vector<uint64_t> positive(acc_size), negative(acc_size), scratch(acc_size + 1), rest(n);

  std::vector<BigInteger> result(static_cast<size_t>(row_count));
  for (int64_t row = 0; row < row_count; ++row) {
    std::fill(positive.begin(), positive.end(), 0);
    std::fill(negative.begin(), negative.end(), 0);
    const int64_t* residues = rows + row * row_stride;
    for (size_t j = 0; j < term_count; ++j) {
      const int64_t r = residues[j];
      const uint64_t magnitude = r < 0 ? 0 - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
      add_product(r < 0 ? negative.data() : positive.data(), acc_size, magnitude,
                  reduced.data() + j * n, n);
    }
    const bool sum_negative = compare_limbs(positive.data(), negative.data(), acc_size) < 0;
    uint64_t* larger = sum_negative ? negative.data() : positive.data();
    subtract_limbs(larger, sum_negative ? positive.data() : negative.data(), acc_size);
    divisor.remainder_of(larger, acc_size, scratch.data(), rest.data());
    // A negative sum with a non-zero remainder m is congruent to Q - m.
    if (sum_negative && std::any_of(rest.begin(), rest.end(), [](uint64_t v) { return v != 0; })) {
      std::vector<uint64_t> lifted = divisor.limbs();
      subtract_limbs(lifted.data(), rest.data(), n);
      rest = lifted;
    }
    result[static_cast<size_t>(row)] = from_limbs(rest.data(), n);
  }
  return result;
}

}  // namespace

std::vector<BigInteger> ModState::crt_reconstruct(at::Tensor residues,
                                                  const BigInteger& modulus) const {
  const at::Tensor rows = residues.reshape({-1, residues.size(-1)});
  const int64_t row_count = rows.size(0);
  std::vector<BigInteger> result(static_cast<size_t>(row_count));
  if (row_count == 0) return result;

  const int64_t term_count = static_cast<int64_t>(active_reconstruction_terms.size());
  // Each step divides by Q and the last one by the modulus: neither may be
  // zero, and a negative one is no modulus either.
  if (term_count > 0 && (active_q.limbs.empty() || active_q.negative)) {
    throw std::invalid_argument("crt_reconstruct: the active modulus must be positive");
  }
  if (modulus.limbs.empty() || modulus.negative) {
    throw std::invalid_argument("crt_reconstruct: the modulus must be positive");
  }
  TORCH_CHECK_INDEX(term_count <= rows.size(1), "crt_reconstruct: rows hold ", rows.size(1),
                    " residues for ", term_count, " reconstruction terms");

  if (rows.scalar_type() == at::kLong && BigInteger::compare(modulus, active_q) == 0) {
    const at::Tensor dense = rows.contiguous();
    return reconstruct_modulo_q(dense.data_ptr<int64_t>(), row_count, dense.size(1),
                                active_reconstruction_terms, active_q);
  }

  for (int64_t i = 0; i < row_count; ++i) {
    BigInteger acc;
    const at::Tensor row = rows.select(0, i);
    for (int64_t j = 0; j < term_count; ++j) {
      const int64_t r = row.select(0, j).item<int64_t>();
      const BigInteger product =
          BigInteger::multiply(BigInteger::from_int(r), active_reconstruction_terms[j]);
      acc = BigInteger::add_signed(acc, acc.negative, product, product.negative);
      BigInteger divisor = active_q;
      BigInteger quotient;
      BigInteger remainder;
      BigInteger::divmod(acc, divisor, quotient, remainder);
      acc = remainder;
    }
    acc = BigInteger::mod(acc, modulus);
    if (BigInteger::is_negative(acc)) acc = BigInteger::add_signed(acc, true, modulus, false);
    // A zero reads as zero however its sign flag came out.
    if (acc.limbs.empty()) acc.negative = false;
    result[static_cast<size_t>(i)] = acc;
  }
  return result;
}

}  // namespace context_utils
