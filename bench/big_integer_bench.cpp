// BigInteger at the sizes of CRT reconstruction: a reconstructed sum of a few
// limbs divided by the active modulus, and a term times a single residue.
#include <benchmark/benchmark.h>

#include <random>

#include "context_utils/big_integer.h"

namespace {

using context_utils::BigInteger;

BigInteger random_value(std::mt19937_64& rng, size_t words) {
  BigInteger v;
  for (size_t i = 0; i < words; ++i) v.limbs.push_back(rng());
  v.limbs.back() |= 1;
  return v;
}

void BM_DivmodFourByThreeLimbs(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const BigInteger a = random_value(rng, 4);
  const BigInteger b = random_value(rng, 3);
  BigInteger divisor;
  BigInteger quotient;
  BigInteger remainder;
  for (auto _ : state) {
    divisor = b;
    BigInteger::divmod(a, divisor, quotient, remainder);
    benchmark::DoNotOptimize(quotient.limbs.data());
    benchmark::DoNotOptimize(remainder.limbs.data());
  }
}
BENCHMARK(BM_DivmodFourByThreeLimbs);

void BM_MultiplyThreeByOneLimb(benchmark::State& state) {
  std::mt19937_64 rng(2);
  const BigInteger a = random_value(rng, 3);
  const BigInteger b = random_value(rng, 1);
  for (auto _ : state) {
    BigInteger product = BigInteger::multiply(a, b);
    benchmark::DoNotOptimize(product.limbs.data());
  }
}
BENCHMARK(BM_MultiplyThreeByOneLimb);

}  // namespace
