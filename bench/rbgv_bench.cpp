// RBGV encryption (encode + encrypt) and decryption (raw, and with decoding)
// of n values on one thread, with the builder's contexts: n = 8192, primes of
// 60, 50, 50 and 50 bits, t = 65537, err_std 3.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/rbgv.h"
#include "support/context_builder.h"

namespace {

using context_utils::Context;
using encryption_schemes::_RBGV;
using encryption_schemes::PtShape;
using encryption_schemes::RBGV_Ciphertext;

// Every encryption writes its sampling line to descriptor 1: send it to
// /dev/null while the loop runs, so the report stays readable.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

Context rbgv_context(int n, std::vector<int> prime_bits) {
  test_support::ContextOptions options;
  options.is_ckks = false;
  options.n = n;
  options.num_primes = static_cast<int>(prime_bits.size());
  options.prime_bits = prime_bits;
  options.err_std = 3;
  options.t = 65537;
  return Context(test_support::build_context_bytes(options));
}

struct Setup {
  Context ctx = rbgv_context(8192, {60, 50, 50, 50});
  std::pair<at::Tensor, at::Tensor> key = _RBGV::gen_sk(ctx, std::nullopt);
  at::Tensor plaintext = at::randint(-1000000, 1000000, {8192}, at::kLong);
  PtShape shape{8192, {8192}};
};

void BM_RbgvEncrypt(benchmark::State& state) {
  at::set_num_threads(1);
  const Setup s;
  SilencedStdout silence;
  for (auto _ : state) {
    RBGV_Ciphertext ct = _RBGV().enc(s.ctx, s.key.first, s.plaintext.clone(), s.shape,
                                     std::nullopt, true);
    benchmark::DoNotOptimize(ct.b.data_ptr<int64_t>());
  }
}

void BM_RbgvDecrypt(benchmark::State& state) {
  at::set_num_threads(1);
  const Setup s;
  RBGV_Ciphertext ct;
  {
    SilencedStdout silence;
    ct = _RBGV().enc(s.ctx, s.key.first, s.plaintext.clone(), s.shape, std::nullopt, true);
  }
  for (auto _ : state) {
    const at::Tensor x = _RBGV().dec(s.ctx, s.key.second, ct, true);
    benchmark::DoNotOptimize(x.data_ptr<int64_t>());
  }
}

// Decryption up to the centred plaintext coefficients and the quotients.
void BM_RbgvRawDecrypt(benchmark::State& state) {
  at::set_num_threads(1);
  const Setup s;
  RBGV_Ciphertext ct;
  {
    SilencedStdout silence;
    ct = _RBGV().enc(s.ctx, s.key.first, s.plaintext.clone(), s.shape, std::nullopt, true);
  }
  for (auto _ : state) {
    auto [plain, quotients] = _RBGV()._dec(s.ctx, s.key.second, ct, true);
    benchmark::DoNotOptimize(plain.data_ptr<int64_t>());
  }
}

BENCHMARK(BM_RbgvEncrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RbgvDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RbgvRawDecrypt)->Unit(benchmark::kMicrosecond);

}  // namespace
