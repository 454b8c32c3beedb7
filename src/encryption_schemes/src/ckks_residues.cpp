// Residue loops of CKKS. For the remainders of single words each prime is
// prepared once as an invariant divisor (a few multiplications instead of a
// hardware divide); products and sums use the exact rules of the modular
// kernels (exact_arith.h) themselves.
#include "encryption_schemes/ckks_residues.h"

#include <cstdint>
#include <vector>

#include "context_utils/context_arith.h"
#include "tensor_engine/exact_arith.h"
#include "tensor_engine/mod_arith.h"

namespace encryption_schemes {
namespace {

using tensor_engine::InvariantDivisor;

// The entries of a one-axis int64 list; empty unless every entry is positive
// (other divisors follow the tensor operations' own rules).
std::vector<int64_t> positive_primes(const at::Tensor& q_list) {
  if (q_list.scalar_type() != at::kLong || q_list.dim() != 1) return {};
  const at::Tensor dense = q_list.contiguous();
  const int64_t* q = dense.data_ptr<int64_t>();
  std::vector<int64_t> primes(q, q + dense.numel());
  for (int64_t v : primes) {
    if (v <= 0) return {};
  }
  return primes;
}

std::vector<InvariantDivisor> prepared(const std::vector<int64_t>& primes) {
  std::vector<InvariantDivisor> divisors;
  for (int64_t q : primes) divisors.emplace_back(static_cast<uint64_t>(q));
  return divisors;
}

// x mod d for the unsigned x: x·2^shift over the normalised divisor, whose
// high word x >> (64 - shift) stays below 2^shift <= normalised. A positive
// int64 divisor is below 2^63, so shift >= 1.
uint64_t remainder_by(uint64_t x, const InvariantDivisor& d) {
  const uint64_t high = x >> (64 - d.shift);
  const uint64_t quotient = d.divide_normalised(high, x << d.shift);
  return x - quotient * d.divisor;
}

// The remainder with the sign of the (positive) divisor, as at::remainder.
uint64_t remainder_lifted(int64_t x, const InvariantDivisor& d) {
  if (x >= 0) return remainder_by(static_cast<uint64_t>(x), d);
  const uint64_t r = remainder_by(0 - static_cast<uint64_t>(x), d);
  return r == 0 ? 0 : d.divisor - r;
}

std::vector<int64_t> with_prime_axis(const at::Tensor& x, int64_t primes) {
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.push_back(primes);
  return sizes;
}

// out[i, l] = rule(x[i], prime l) over a contiguous copy of x.
template <typename Rule>
at::Tensor per_prime(const at::Tensor& x, const std::vector<InvariantDivisor>& primes, Rule rule) {
  const int64_t count = static_cast<int64_t>(primes.size());
  const at::Tensor dense = x.contiguous();
  at::Tensor out = at::empty(with_prime_axis(x, count), at::TensorOptions(at::kLong));
  const int64_t* in = dense.data_ptr<int64_t>();
  int64_t* data = out.data_ptr<int64_t>();
  const int64_t elements = dense.numel();
  for (int64_t i = 0; i < elements; ++i) {
    for (int64_t l = 0; l < count; ++l) data[i * count + l] = rule(in[i], primes[l]);
  }
  return out;
}

}  // namespace

at::Tensor residues_mod_primes(const at::Tensor& q_list, const at::Tensor& x) {
  const std::vector<InvariantDivisor> primes = prepared(positive_primes(q_list));
  if (primes.empty() || x.scalar_type() != at::kLong) {
    return context_utils::reduce_mod_q_list(q_list, x);
  }
  return per_prime(x, primes, [](int64_t v, const InvariantDivisor& d) {
    return static_cast<int64_t>(remainder_lifted(v, d));
  });
}

at::Tensor negated_residues_mod_primes(const at::Tensor& q_list, const at::Tensor& x) {
  const std::vector<InvariantDivisor> primes = prepared(positive_primes(q_list));
  if (primes.empty() || x.scalar_type() != at::kLong) {
    return at::remainder(-context_utils::reduce_mod_q_list(q_list, x), q_list);
  }
  // r in [0, q): -r has the remainder q - r, or 0 for r = 0.
  return per_prime(x, primes, [](int64_t v, const InvariantDivisor& d) {
    const uint64_t r = remainder_lifted(v, d);
    return static_cast<int64_t>(r == 0 ? 0 : d.divisor - r);
  });
}

at::Tensor mul_add_mod(const at::Tensor& a, const at::Tensor& s, const at::Tensor& c,
                       const at::Tensor& q_list) {
  const std::vector<int64_t> q_values = positive_primes(q_list);
  const int64_t count = static_cast<int64_t>(q_values.size());
  // The loop covers a and c of one shape [..., n, L] and s of [n, L] with
  // any number of leading axes of length 1.
  bool covered = count > 0 && a.scalar_type() == at::kLong && s.scalar_type() == at::kLong &&
                 c.scalar_type() == at::kLong && a.dim() >= 2 && a.sizes() == c.sizes() &&
                 s.dim() >= 2 && s.dim() <= a.dim() && a.size(-1) == count &&
                 s.size(-1) == count && s.size(-2) == a.size(-2);
  for (int64_t axis = 0; covered && axis + 2 < s.dim(); ++axis) covered = s.size(axis) == 1;
  if (!covered) return tensor_engine::mod_add(c, tensor_engine::mod_mul(a, s, q_list), q_list);

  const at::Tensor a_dense = a.contiguous();
  const at::Tensor s_dense = s.contiguous();
  const at::Tensor c_dense = c.contiguous();
  at::Tensor out = at::empty(a.sizes(), at::TensorOptions(at::kLong));
  const int64_t* a_data = a_dense.data_ptr<int64_t>();
  const int64_t* s_data = s_dense.data_ptr<int64_t>();
  const int64_t* c_data = c_dense.data_ptr<int64_t>();
  int64_t* out_data = out.data_ptr<int64_t>();
  const int64_t n = s_dense.size(-2);
  const int64_t block = n * count;
  const int64_t blocks = block == 0 ? 0 : a_dense.numel() / block;
  for (int64_t p = 0; p < blocks; ++p) {
    for (int64_t k = 0; k < n; ++k) {
      const int64_t row = p * block + k * count;
      for (int64_t l = 0; l < count; ++l) {
        const int64_t q = q_values[l];
        const int64_t product =
            tensor_engine::mul_mod_signed(a_data[row + l], s_data[k * count + l], q);
        out_data[row + l] = tensor_engine::add_mod_once(c_data[row + l], product, q);
      }
    }
  }
  return out;
}

}  // namespace encryption_schemes
