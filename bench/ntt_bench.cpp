// Forward and inverse NTT of residue tensors [n, L] on one thread, with
// tables searched for here (primes q = 1 mod 2n below 2^62 and 2^31).
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tensor_engine/ntt.h"

namespace {

using u128 = unsigned __int128;

// The 128-bit product keeps a * b exact before the reduction, for any q below 2^64.
uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(u128(a) * b % q); }

// Square-and-multiply over the exponent bits from the lowest: 3^5 mod 7 with 5 = 101b takes 3 *
// 3^4 = 243, which is 5 mod 7.
uint64_t pow_mod(uint64_t base, uint64_t exponent, uint64_t q) {
  uint64_t result = 1;
  for (base %= q; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = mul_mod(result, base, q);
    base = mul_mod(base, base, q);
  }
  return result;
}

// Trial division by twelve small primes, then Miller-Rabin with those same twelve bases, a base
// set well known to be deterministic for every 64-bit value.
bool is_prime(uint64_t v) {
  for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (v % p == 0) return v == p;
  }
  uint64_t d = v - 1;
  int s = 0;
  // Splits v - 1 into d * 2^s with d odd.
  for (; (d & 1) == 0; d >>= 1) ++s;
  for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    uint64_t x = pow_mod(a, d, v);
    bool composite = x != 1 && x != v - 1;
    for (int i = 1; i < s && composite; ++i) {
      x = mul_mod(x, x, v);
      composite = x != v - 1;
    }
    if (composite) return false;
  }
  return true;
}

// Reverses the low log2(n) bits of k for n a power of two: n = 8, k = 1 (001) gives 4 (100).
int64_t bit_reverse(int64_t k, int64_t n) {
  int64_t r = 0;
  for (int64_t bit = 1; bit < n; bit <<= 1) r = (r << 1) | ((k & bit) ? 1 : 0);
  return r;
}

struct Tables {
  int64_t n;
  at::Tensor perm, q_list, psi, psi_inv, n_inv;

  // The first prime lies below 2^31, the others below 2^62.
  Tables(int64_t n_, int64_t count) : n(n_) {
    std::vector<int64_t> perm_v(n), q_v, psi_v, psi_inv_v, n_inv_v;
    for (int64_t k = 0; k < n; ++k) perm_v[k] = bit_reverse(k, n);
    const uint64_t step = 2 * n;
    // For n a power of two this is 2^62 - 2n + 1, the largest value below 2^62 that is 1 mod 2n;
    // stepping down by 2n keeps every candidate at 1 mod 2n.
    uint64_t candidate = ((uint64_t{1} << 62) - 1) / step * step + 1;
    for (int64_t l = 0; l < count; ++l) {
      uint64_t q = l == 0 ? ((uint64_t{1} << 31) - 1) / step * step + 1 : candidate;
      while (!is_prime(q)) q -= step;
      // Moving candidate past the prime just found keeps the primes below 2^62 distinct; the
      // search for the first prime leaves candidate alone.
      if (l > 0) candidate = q - step;
      uint64_t root = 0;
      // r = g^((q-1)/2n) gives r^(2n) = 1, and r^n = q - 1 rules out any order dividing n, so r is
      // a primitive 2n-th root of unity.
      for (uint64_t g = 2; root == 0; ++g) {
        const uint64_t r = pow_mod(g, (q - 1) / step, q);
        if (pow_mod(r, n, q) == q - 1) root = r;
      }
      // Fermat inverses, valid because q is prime: root^(q-2) and, below, n^(q-2).
      const uint64_t root_inv = pow_mod(root, q - 2, q);
      q_v.push_back(static_cast<int64_t>(q));
      n_inv_v.push_back(static_cast<int64_t>(pow_mod(n, q - 2, q)));
      for (int64_t k = 0; k < n; ++k) {
        // Row l of psi holds powers of that prime's root in bit-reversed index order.
        psi_v.push_back(static_cast<int64_t>(pow_mod(root, bit_reverse(k, n), q)));
        psi_inv_v.push_back(static_cast<int64_t>(pow_mod(root_inv, bit_reverse(k, n), q)));
      }
    }
    perm = at::tensor(perm_v, at::kLong);
    q_list = at::tensor(q_v, at::kLong);
    psi = at::tensor(psi_v, at::kLong).reshape({count, n});
    psi_inv = at::tensor(psi_inv_v, at::kLong).reshape({count, n});
    n_inv = at::tensor(n_inv_v, at::kLong);
  }

  at::Tensor residues() const {
    std::mt19937_64 rng(1);
    const int64_t count = q_list.size(0);
    at::Tensor x = at::empty({n, count}, at::kLong);
    int64_t* data = x.data_ptr<int64_t>();
    // x is [n, count] row-major, so i % count is the column and picks that column's prime; seed 1
    // makes the input the same on every run.
    for (int64_t i = 0; i < n * count; ++i) {
      data[i] = static_cast<int64_t>(rng() % static_cast<uint64_t>(q_list[i % count].item<int64_t>()));
    }
    return x;
  }
};

// Args: n, number of primes. Both transforms work in place in x, whose values
// stay canonical residues from one iteration to the next.
void BM_NttForward(benchmark::State& state) {
  at::set_num_threads(1);
  const Tables t(state.range(0), state.range(1));
  at::Tensor x = t.residues();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tensor_engine::ntt_forward_tables(t.n, t.perm, t.q_list, t.psi, x, -2, true));
  }
  // kIsRate | kInvert yields seconds / (iterations * limbs * 1e-6), microseconds per single-prime
  // transform: 3000 transforms in 0.6 s give 200.
  state.counters["us_per_limb"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(1)) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NttInverse(benchmark::State& state) {
  at::set_num_threads(1);
  const Tables t(state.range(0), state.range(1));
  at::Tensor x = t.residues();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tensor_engine::ntt_inverse_tables(t.n, t.perm, t.q_list, t.psi_inv, t.n_inv, x, -2));
  }
  state.counters["us_per_limb"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(1)) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_NttForward)->Args({8192, 1})->Args({8192, 3})->Args({16384, 1})->Args({16384, 5})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NttInverse)->Args({8192, 1})->Args({8192, 3})->Args({16384, 1})->Args({16384, 5})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
