/*
 * Computes reference values for gadget keys without the library's transforms. key_ntt_direct maps
 * the coefficient secret into each prime's NTT form, and builder_gadget rebuilds the builder's
 * gadget diagonal from its formula. gadget_noise checks the shapes of a and b, subtracts a·s and,
 * where the CRT digit equals the prime, the gadget-scaled key row. It then inverts each residue
 * vector by direct evaluation and centres it, taking primes and roots from a Chain built by the
 * residue oracle.
 */
#include "support/gadget_oracle.h"

#include <stdexcept>

namespace test_support {
namespace {

std::vector<int64_t> read_int64(const at::Tensor& t) {
  // contiguous() lets the flat offsets from gadget_noise index the raw buffer. There is no dtype
  // conversion here, unlike the residue oracle's reader.
  const at::Tensor c = t.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

int64_t sub_mod(int64_t x, int64_t y, int64_t q) {
  // 128-bit operands keep x - y and x·y from overflowing. Because % truncates toward zero, a
  // negative remainder is shifted up by q; for example, sub_mod(2, 5, 7) gives -3 and then 4.
  const __int128 r = (static_cast<__int128>(x) - y) % q;
  return static_cast<int64_t>(r < 0 ? r + q : r);
}

int64_t mul_mod(int64_t x, int64_t y, int64_t q) {
  const __int128 r = static_cast<__int128>(x) * y % q;
  return static_cast<int64_t>(r < 0 ? r + q : r);
}

}  // namespace

NttPoly key_ntt_direct(const std::vector<int64_t>& s, const Chain& chain) {
  NttPoly out;
  for (size_t j = 0; j < chain.primes.size(); ++j) {
    out.push_back(ntt_direct(s, chain.roots[j], chain.primes[j]));
  }
  return out;
}

std::vector<std::vector<int64_t>> builder_gadget(int g_exp, int g_base_bits,
                                                 const std::vector<int64_t>& primes) {
  std::vector<std::vector<int64_t>> gadget(g_exp);
  for (int d = 0; d < g_exp; ++d) {
    for (int64_t q : primes) {
      gadget[d].push_back(static_cast<int64_t>(
          pow_mod(2, static_cast<uint64_t>(g_base_bits) * d, static_cast<uint64_t>(q))));
    }
  }
  return gadget;
}

GadgetNoise gadget_noise(const at::Tensor& a, const at::Tensor& b, const NttPoly& key,
                         const std::vector<NttPoly>& rows,
                         const std::vector<std::vector<int64_t>>& gadget, const Chain& chain,
                         bool rows_first) {
  GadgetNoise noise;
  noise.rows = static_cast<int64_t>(rows.size());
  noise.primes = static_cast<int64_t>(chain.primes.size());
  noise.digits = static_cast<int64_t>(gadget.size());
  noise.n = chain.n;
  const std::vector<int64_t> expected_shape =
      rows_first
          ? std::vector<int64_t>{noise.rows, noise.n, noise.primes, noise.digits, noise.primes}
          : std::vector<int64_t>{noise.n, noise.rows, noise.primes, noise.digits, noise.primes};
  if (a.sizes().vec() != expected_shape || b.sizes().vec() != expected_shape) {
    throw std::invalid_argument("gadget_noise: a or b does not have the key's shape");
  }
  const std::vector<int64_t> a_values = read_int64(a);
  const std::vector<int64_t> b_values = read_int64(b);
  const int64_t L = noise.primes, g = noise.digits, K = noise.rows, n = noise.n;
  // Maps the logical index (x, k, i, d, j) to a buffer offset. The two leading axes are [K, n]
  // when rows_first is set and [n, K] otherwise, for example lead = x·K + k in the second case.
  auto flat = [&](int64_t x, int64_t k, int64_t i, int64_t d, int64_t j) {
    const int64_t lead = rows_first ? k * n + x : x * K + k;
    return ((lead * L + i) * g + d) * L + j;
  };

  noise.values.resize(static_cast<size_t>(K * L * g * L * n));
  for (int64_t k = 0; k < K; ++k) {
    for (int64_t i = 0; i < L; ++i) {
      for (int64_t d = 0; d < g; ++d) {
        for (int64_t j = 0; j < L; ++j) {
          const int64_t q = chain.primes[j];
          std::vector<int64_t> w(n);
          for (int64_t x = 0; x < n; ++x) {
            const int64_t at = flat(x, k, i, d, j);
            // key[j][x] is the secret's residue at NTT position x under prime j, so a·s is a
            // pointwise product.
            int64_t r = sub_mod(b_values[at], mul_mod(a_values[at], key[j][x], q), q);
            // The gadget is diagonal, so the key row is removed only where CRT digit i equals
            // prime j.
            if (i == j) r = sub_mod(r, mul_mod(gadget[d][j], rows[k][j][x], q), q);
            w[x] = r;
          }
          const std::vector<int64_t> coefficients = intt_direct(w, chain.roots[j], q);
          for (int64_t x = 0; x < n; ++x) {
            const int64_t c = coefficients[x];
            // Results are stored in [k][i][d][j][x] order, matching GadgetNoise::at, and
            // coefficients above q/2 become negative. For example, 16 with q = 17 becomes -1.
            noise.values[(((k * L + i) * g + d) * L + j) * n + x] = c > q / 2 ? c - q : c;
          }
        }
      }
    }
  }
  return noise;
}

}  // namespace test_support
