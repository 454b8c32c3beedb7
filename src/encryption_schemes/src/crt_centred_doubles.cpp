// Reconstruction, centring and conversion of CKKS decryption values.
//
// The reference way reconstructs every row into a BigInteger in [0, Q) with
// ModState::crt_reconstruct, compares it with floor(Q/2) and converts it. The
// fast way gets the same integers in fixed-width limbs: with the terms
// reduced to t_j = T_j mod Q in [0, Q) and non-negative residues r_j < 2^63,
// the row's value is S mod Q for S = sum r_j t_j. Its quotient k = floor(S/Q)
// is estimated from the fractions f_j = floor(t_j 2^128 / Q): since
// t_j 2^128 / Q - 1 < f_j <= t_j 2^128 / Q, floor(sum r_j f_j / 2^128) lies
// in [k - 1, k] (the deficit sum r_j < K 2^63 is far below 2^128), so
// S - estimate·Q is in [0, 2Q) and one conditional subtraction finishes it.
#include "encryption_schemes/crt_centred_doubles.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "context_utils/big_integer.h"

namespace encryption_schemes {

using context_utils::BigInteger;
using context_utils::ModState;

namespace {

using u128 = unsigned __int128;

// From the top limb down: acc = fma(acc, 2^64, (double) limb). acc·2^64
// only moves the exponent, so the product is exact (or overflows to +inf
// either way) and a plain multiply-add gives the fused value. Zero limbs on
// top leave acc at 0, so the width does not matter.
double limbs_to_double(const uint64_t* limbs, size_t size, bool negative) {
  double acc = 0.0;
  for (size_t i = size; i-- > 0;) acc = acc * 0x1p64 + static_cast<double>(limbs[i]);
  return negative ? -acc : acc;
}

// -1, 0, +1 for two numbers of `size` limbs.
int compare_limbs(const uint64_t* a, const uint64_t* b, size_t size) {
  for (size_t i = size; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// out := a - b over `size` limbs, a >= b.
void subtract_limbs(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t size) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < size; ++i) {
    const u128 diff = u128(a[i]) - b[i] - borrow;
    out[i] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 127);
  }
}

std::vector<uint64_t> padded_limbs(const BigInteger& v, size_t size) {
  std::vector<uint64_t> out(size, 0);
  std::copy(v.limbs.begin(), v.limbs.end(), out.begin());
  return out;
}

// Q, floor(Q/2), the terms reduced into [0, Q) and their fractions of 2^128.
struct PreparedModulus {
  size_t size = 0;  // limbs of Q
  std::vector<uint64_t> q, half, terms;
  std::vector<uint64_t> fraction_low, fraction_high;

  explicit PreparedModulus(const ModState& mod_state) {
    const BigInteger& big_q = mod_state.active_q;
    size = big_q.limbs.size();
    q = padded_limbs(big_q, size);
    half = padded_limbs(BigInteger::div(big_q, BigInteger::from_int(2)), size);
    for (const BigInteger& term : mod_state.active_reconstruction_terms) {
      BigInteger t = BigInteger::mod(term, big_q);
      if (BigInteger::is_negative(t)) t = BigInteger::add_signed(t, true, big_q, false);
      t.negative = false;
      const std::vector<uint64_t> limbs = padded_limbs(t, size);
      terms.insert(terms.end(), limbs.begin(), limbs.end());
      t.shift_left(128);
      const std::vector<uint64_t> fraction = padded_limbs(BigInteger::div(t, big_q), 2);
      fraction_low.push_back(fraction[0]);
      fraction_high.push_back(fraction[1]);
    }
  }
};

// acc[0 .. W) -= factor·d[0 .. N), the result known to be non-negative.
// The product's carry and the borrow travel in one word: factor·d[i] + carry
// < 2^128 keeps the high half at most 2^64 - 2 before the borrow is added.
template <size_t N, size_t W>
void subtract_product(uint64_t* acc, uint64_t factor, const uint64_t* d) {
  uint64_t carry = 0;
  for (size_t i = 0; i < N; ++i) {
    const u128 product = u128(factor) * d[i] + carry;
    const uint64_t low = static_cast<uint64_t>(product);
    carry = static_cast<uint64_t>(product >> 64);
    const uint64_t before = acc[i];
    acc[i] = before - low;
    carry += before < low ? 1 : 0;
  }
  for (size_t i = N; i < W; ++i) {
    const uint64_t before = acc[i];
    acc[i] = before - carry;
    carry = before < carry ? 1 : 0;
  }
}

// The rows' values with Q of exactly N limbs.
template <size_t N>
void centred_rows(const PreparedModulus& prepared, const int64_t* residues, int64_t width,
                  int64_t row_count, double* out) {
  const size_t term_count = prepared.fraction_low.size();
  const uint64_t* q = prepared.q.data();
  for (int64_t row = 0; row < row_count; ++row) {
    const int64_t* r = residues + row * width;
    uint64_t sum[N + 2] = {};  // S < K·2^63·Q
    uint64_t estimate[4] = {};  // sum r_j f_j
    for (size_t j = 0; j < term_count; ++j) {
      const uint64_t residue = static_cast<uint64_t>(r[j]);
      const uint64_t* term = prepared.terms.data() + j * N;
      uint64_t carry = 0;
      for (size_t i = 0; i < N; ++i) {
        const u128 x = u128(residue) * term[i] + sum[i] + carry;
        sum[i] = static_cast<uint64_t>(x);
        carry = static_cast<uint64_t>(x >> 64);
      }
      const u128 top = u128(sum[N]) + carry;
      sum[N] = static_cast<uint64_t>(top);
      sum[N + 1] += static_cast<uint64_t>(top >> 64);

      const u128 low = u128(residue) * prepared.fraction_low[j];
      const u128 high = u128(residue) * prepared.fraction_high[j];
      u128 acc = u128(estimate[0]) + static_cast<uint64_t>(low);
      estimate[0] = static_cast<uint64_t>(acc);
      acc = (acc >> 64) + estimate[1] + static_cast<uint64_t>(low >> 64) +
            static_cast<uint64_t>(high);
      estimate[1] = static_cast<uint64_t>(acc);
      acc = (acc >> 64) + estimate[2] + static_cast<uint64_t>(high >> 64);
      estimate[2] = static_cast<uint64_t>(acc);
      estimate[3] += static_cast<uint64_t>(acc >> 64);
    }
    // S - estimate·Q, in [0, 2Q).
    subtract_product<N, N + 2>(sum, estimate[2], q);
    if (estimate[3] != 0) subtract_product<N, N + 1>(sum + 1, estimate[3], q);
    if (sum[N] != 0 || compare_limbs(sum, q, N) >= 0) subtract_limbs(sum, q, sum, N);
    // Strictly above floor(Q/2) is negative: v - Q, of magnitude Q - v.
    if (compare_limbs(sum, prepared.half.data(), N) > 0) {
      uint64_t magnitude[N];
      subtract_limbs(q, sum, magnitude, N);
      out[row] = limbs_to_double(magnitude, N, true);
    } else {
      out[row] = limbs_to_double(sum, N, false);
    }
  }
}

std::vector<int64_t> value_shape(const at::Tensor& rows) {
  std::vector<int64_t> shape = rows.sizes().vec();
  shape.pop_back();
  return shape;
}

}  // namespace

at::Tensor crt_centred_doubles_reference(const ModState& mod_state, const at::Tensor& rows) {
  const BigInteger& big_q = mod_state.active_q;
  const BigInteger half = BigInteger::div(big_q, BigInteger::from_int(2));
  const std::vector<BigInteger> values = mod_state.crt_reconstruct(rows, big_q);
  at::Tensor out = at::empty(value_shape(rows), at::TensorOptions(at::kDouble));
  double* data = out.data_ptr<double>();
  // The values are converted one after another on this thread.
  at::internal::ThreadIdGuard thread_id(0);
  for (size_t i = 0; i < values.size(); ++i) {
    const BigInteger& v = values[i];
    // Strictly above floor(Q/2) is negative: v - Q, of magnitude Q - v.
    if (BigInteger::compare(v, half) > 0) {
      const BigInteger magnitude = BigInteger::sub_magnitude(big_q, v);
      data[i] = limbs_to_double(magnitude.limbs.data(), magnitude.limbs.size(), true);
    } else {
      data[i] = limbs_to_double(v.limbs.data(), v.limbs.size(), false);
    }
  }
  return out;
}

at::Tensor crt_centred_doubles(const ModState& mod_state, const at::Tensor& rows) {
  const int64_t width = rows.size(-1);
  const size_t term_count = mod_state.active_reconstruction_terms.size();
  const BigInteger& big_q = mod_state.active_q;
  const bool q_positive = !big_q.limbs.empty() && !big_q.negative;
  // Anything the fixed-width way does not cover (and every error) is the
  // reference way's.
  if (rows.scalar_type() != at::kLong || !q_positive ||
      static_cast<int64_t>(term_count) > width || rows.numel() == 0) {
    return crt_centred_doubles_reference(mod_state, rows);
  }
  const at::Tensor dense = rows.contiguous();
  const int64_t* residues = dense.data_ptr<int64_t>();
  const int64_t row_count = dense.numel() / width;
  for (int64_t row = 0; row < row_count; ++row) {
    for (size_t j = 0; j < term_count; ++j) {
      if (residues[row * width + j] < 0) return crt_centred_doubles_reference(mod_state, rows);
    }
  }

  const PreparedModulus prepared(mod_state);
  at::Tensor out = at::empty(value_shape(rows), at::TensorOptions(at::kDouble));
  double* data = out.data_ptr<double>();
  // The rows are taken one after another on this thread.
  at::internal::ThreadIdGuard thread_id(0);
  switch (prepared.size) {
    case 1: centred_rows<1>(prepared, residues, width, row_count, data); break;
    case 2: centred_rows<2>(prepared, residues, width, row_count, data); break;
    case 3: centred_rows<3>(prepared, residues, width, row_count, data); break;
    case 4: centred_rows<4>(prepared, residues, width, row_count, data); break;
    case 5: centred_rows<5>(prepared, residues, width, row_count, data); break;
    case 6: centred_rows<6>(prepared, residues, width, row_count, data); break;
    case 7: centred_rows<7>(prepared, residues, width, row_count, data); break;
    case 8: centred_rows<8>(prepared, residues, width, row_count, data); break;
    default: return crt_centred_doubles_reference(mod_state, rows);
  }
  return out;
}

}  // namespace encryption_schemes
