/*
 * Reference residue arithmetic for scheme tests. chain_of reads each prime's 2n-th root out of a
 * bit-reversed root table and checks it. ntt_direct and intt_direct evaluate the negacyclic
 * transform and its inverse in O(n^2) time. crt_garner and centre lift per-prime residues to one
 * signed 128-bit integer. decrypt_centred chains all of these to decrypt a, b under a
 * coefficient-form key.
 */
#include "support/residue_oracle.h"

#include <stdexcept>

namespace test_support {
namespace {

using u128 = unsigned __int128;

uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t q) {
  return static_cast<uint64_t>(static_cast<u128>(a) * b % q);
}

uint64_t reduce(int64_t x, uint64_t q) {
  // Maps any signed input into [0, q). For example, reduce(-3, 7) is 4.
  const __int128 r = static_cast<__int128>(x) % static_cast<__int128>(q);
  return static_cast<uint64_t>(r < 0 ? r + q : r);
}

std::vector<int64_t> read_int64(const at::Tensor& t) {
  // Converts to int64 before taking a contiguous copy, so tensors of other integer types are
  // accepted.
  const at::Tensor c = t.to(at::kLong).contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

}  // namespace

uint64_t pow_mod(uint64_t base, uint64_t exponent, uint64_t q) {
  uint64_t result = 1 % q;
  base %= q;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = mul_mod(result, base, q);
    base = mul_mod(base, base, q);
  }
  return result;
}

Chain chain_of(const at::Tensor& q_list, const at::Tensor& psi_arr) {
  Chain chain;
  chain.primes = read_int64(q_list);
  chain.n = psi_arr.size(1);
  const std::vector<int64_t> table = read_int64(psi_arr);
  for (size_t l = 0; l < chain.primes.size(); ++l) {
    // Row l holds psi^brv(k), and brv(n/2) = 1, so entry n/2 of the row is psi itself.
    const int64_t psi = table[l * chain.n + chain.n / 2];
    const uint64_t q = static_cast<uint64_t>(chain.primes[l]);
    if (pow_mod(psi, chain.n, q) != q - 1) throw std::invalid_argument("not a 2n-th root");
    chain.roots.push_back(psi);
  }
  return chain;
}

Chain chain_of(const context_utils::State& state) {
  return chain_of(state.crt_state.mod_state.active_q_list, state.crt_state.active_psi_arr);
}

std::vector<int64_t> ntt_direct(const std::vector<int64_t>& x, uint64_t psi, uint64_t q) {
  const uint64_t n = x.size();
  std::vector<int64_t> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    // step = psi^(2k+1), and the inner loop accumulates x_j·step^j. Reducing after every addition
    // keeps the sum below 2q, which fits in 64 bits for q < 2^63.
    const uint64_t step = pow_mod(psi, 2 * k + 1, q);
    uint64_t power = 1, sum = 0;
    for (uint64_t j = 0; j < n; ++j) {
      sum = (sum + mul_mod(reduce(x[j], q), power, q)) % q;
      power = mul_mod(power, step, q);
    }
    out[k] = static_cast<int64_t>(sum);
  }
  return out;
}

std::vector<int64_t> intt_direct(const std::vector<int64_t>& values, uint64_t psi, uint64_t q) {
  const uint64_t n = values.size();
  // psi^-1 and n^-1 are computed by Fermat, which assumes q is prime.
  const uint64_t psi_inv = pow_mod(psi, q - 2, q);
  const uint64_t n_inv = pow_mod(n % q, q - 2, q);
  std::vector<int64_t> out(n);
  for (uint64_t j = 0; j < n; ++j) {
    uint64_t sum = 0;
    for (uint64_t k = 0; k < n; ++k) {
      // The exponent is taken modulo 2n because psi_inv^(2n) = 1. The product (2k+1)·j stays
      // within 64 bits for n up to 2^30.
      const uint64_t w = pow_mod(psi_inv, (2 * k + 1) * j % (2 * n), q);
      sum = (sum + mul_mod(reduce(values[k], q), w, q)) % q;
    }
    out[j] = static_cast<int64_t>(mul_mod(sum, n_inv, q));
  }
  return out;
}

u128 product_of(const std::vector<int64_t>& primes) {
  u128 product = 1;
  for (int64_t q : primes) product *= static_cast<uint64_t>(q);
  return product;
}

u128 crt_garner(const std::vector<int64_t>& residues, const std::vector<int64_t>& primes) {
  // v < M after each step, so nothing overflows while Q < 2^126.
  u128 v = reduce(residues[0], primes[0]);
  u128 m = static_cast<uint64_t>(primes[0]);
  for (size_t l = 1; l < primes.size(); ++l) {
    const uint64_t q = static_cast<uint64_t>(primes[l]);
    const uint64_t v_mod = static_cast<uint64_t>(v % q);
    const uint64_t m_inv = pow_mod(static_cast<uint64_t>(m % q), q - 2, q);
    // Adds m·t, with t ≡ (r_l - v)·m^-1 mod q, so the new v still matches all earlier primes and
    // now matches q too. For primes {3, 5} and residues {2, 1}: diff = 4, m^-1 = 2, t = 3, so v =
    // 2 + 3·3 = 11.
    const uint64_t diff = (reduce(residues[l], q) + q - v_mod) % q;
    v += m * mul_mod(diff, m_inv, q);
    m *= q;
  }
  return v;
}

__int128 centre(u128 v, u128 q) {
  // Values above floor(Q/2) become negative. For example, Q = 15 and v = 11 give -4.
  return v > q / 2 ? static_cast<__int128>(v) - static_cast<__int128>(q)
                   : static_cast<__int128>(v);
}

std::vector<__int128> decrypt_centred(const at::Tensor& a, const at::Tensor& b,
                                      const at::Tensor& s, const Chain& chain) {
  const int64_t n = chain.n;
  const size_t num_primes = chain.primes.size();
  const std::vector<int64_t> a_values = read_int64(a);
  const std::vector<int64_t> b_values = read_int64(b);
  const std::vector<int64_t> key = read_int64(s);
  // The layout is [..., n, L], so the prime index is innermost and polynomial p, coefficient k and
  // prime l sit at offset (p·n + k)·L + l.
  const int64_t polys = a.numel() / (n * static_cast<int64_t>(num_primes));
  const u128 q_product = product_of(chain.primes);

  std::vector<std::vector<int64_t>> key_ntt;
  for (size_t l = 0; l < num_primes; ++l) {
    key_ntt.push_back(ntt_direct(key, chain.roots[l], chain.primes[l]));
  }
  std::vector<__int128> out;
  for (int64_t p = 0; p < polys; ++p) {
    std::vector<std::vector<int64_t>> coefficients;
    for (size_t l = 0; l < num_primes; ++l) {
      const uint64_t q = chain.primes[l];
      std::vector<int64_t> w(n);
      for (int64_t k = 0; k < n; ++k) {
        const size_t at = (p * n + k) * num_primes + l;
        const uint64_t as = mul_mod(reduce(a_values[at], q), key_ntt[l][k], q);
        // Adding q before the final reduction keeps b - a·S from wrapping below zero in unsigned
        // arithmetic.
        w[k] = static_cast<int64_t>((reduce(b_values[at], q) + q - as) % q);
      }
      coefficients.push_back(intt_direct(w, chain.roots[l], q));
    }
    for (int64_t j = 0; j < n; ++j) {
      std::vector<int64_t> residues;
      for (size_t l = 0; l < num_primes; ++l) residues.push_back(coefficients[l][j]);
      out.push_back(centre(crt_garner(residues, chain.primes), q_product));
    }
  }
  return out;
}

}  // namespace test_support
