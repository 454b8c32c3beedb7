// CKKS on one thread: encode + encrypt and decrypt + decode of n/2 values.
// Args: n, number of primes, and whether the chain holds a prime below 2^31
// (such a prime is sampled with one bounded-generator call per value, which
// dominates encryption; the other chains use primes of 50 and 60 bits).
// File descriptor 1 is pointed at /dev/null while an encryption benchmark
// runs, so the sampling line costs a write but floods nothing.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <random>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/ckks.h"
#include "support/context_builder.h"

namespace {

using context_utils::Context;
using encryption_schemes::_CKKS;
using encryption_schemes::AbstractEncryptionScheme;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::PtShape;

Context bench_context(int n, int num_primes, bool small_prime) {
  test_support::ContextOptions options;
  options.n = n;
  options.num_primes = num_primes;
  options.err_std = 3;
  options.pt_scale = int64_t{1} << 40;
  options.prime_bits = {60};
  for (int l = 1; l < num_primes; ++l) options.prime_bits.push_back(50);
  if (small_prime) options.prime_bits.back() = 31;
  return Context(test_support::build_context_bytes(options));
}

at::Tensor slots(int64_t count) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  at::Tensor x = at::empty({count}, at::kDouble);
  double* p = x.data_ptr<double>();
  for (int64_t i = 0; i < count; ++i) p[i] = uniform(rng);
  return x;
}

// Points file descriptor 1 at /dev/null for its lifetime.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(1)) {
    std::cout.flush();
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
  }
  ~QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_CkksEncodeEncrypt(benchmark::State& state) {
  at::set_num_threads(1);
  const int n = static_cast<int>(state.range(0));
  const Context ctx = bench_context(n, static_cast<int>(state.range(1)), state.range(2) != 0);
  const at::Tensor sk_ntt = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt).first;
  const at::Tensor x = slots(n / 2);
  const PtShape shape(n / 2, {n / 2});
  QuietStdout quiet;
  for (auto _ : state) {
    CKKS_Ciphertext ct = _CKKS().enc(ctx, sk_ntt, x, shape, std::nullopt, true);
    benchmark::DoNotOptimize(ct.b.data_ptr());
  }
}

void BM_CkksDecryptDecode(benchmark::State& state) {
  at::set_num_threads(1);
  const int n = static_cast<int>(state.range(0));
  const Context ctx = bench_context(n, static_cast<int>(state.range(1)), state.range(2) != 0);
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  const PtShape shape(n / 2, {n / 2});
  std::optional<CKKS_Ciphertext> ct;
  {
    QuietStdout quiet;
    ct = _CKKS().enc(ctx, sk_ntt, slots(n / 2), shape, std::nullopt, true);
  }
  for (auto _ : state) {
    at::Tensor y = _CKKS().dec(ctx, sk, *ct, true);
    benchmark::DoNotOptimize(y.data_ptr());
  }
}

BENCHMARK(BM_CkksEncodeEncrypt)
    ->Args({8192, 3, 0})
    ->Args({16384, 5, 0})
    ->Args({8192, 3, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CkksDecryptDecode)
    ->Args({8192, 3, 0})
    ->Args({16384, 5, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
