// Key generation on one thread: one auxiliary key of the given type made from
// bytes, and the gadget encryption on its own. Args: n, number of primes
// (60 and 50 bits), gadget digits g, key type (0 base, 1 full, 2 identity,
// 3 square); the context has 4 base permutation rows (CKKS uses 3, so the
// full key has 8 rows). File descriptor 1 is pointed at /dev/null while a
// benchmark runs, so the sampling line costs a write but floods nothing.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/gadget_crt.h"
#include "homomorphic_operations/key_generation.h"
#include "serialization/hom_op.pb.h"
#include "support/context_builder.h"

namespace {

test_support::ContextOptions bench_options(int n, int num_primes, int g_exp) {
  test_support::ContextOptions options;
  options.n = n;
  options.num_primes = num_primes;
  options.g_exp = g_exp;
  options.err_std = 3;
  options.perm_rows = 4;
  options.prime_bits = {60};
  for (int l = 1; l < num_primes; ++l) options.prime_bits.push_back(50);
  return options;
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

void BM_GenerateKey(benchmark::State& state) {
  at::set_num_threads(1);
  const std::string context = test_support::build_context_bytes(
      bench_options(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<int>(state.range(2))));
  morvane_proto::QueryClientSequentialHomOp description;
  description.add_key_types(static_cast<morvane_proto::AuxKeyType>(state.range(3)));
  const std::string hom_op = description.SerializeAsString();
  QuietStdout quiet;
  for (auto _ : state) {
    auto result = homomorphic_operations::generate_key_impl(hom_op, context);
    benchmark::DoNotOptimize(result.aux_keys.data());
  }
}

// The gadget encryption of two key rows, without the message work.
void BM_GadgetEncryption(benchmark::State& state) {
  at::set_num_threads(1);
  const context_utils::Context ctx(test_support::build_context_bytes(
      bench_options(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<int>(state.range(2)))));
  const at::Tensor key =
      encryption_schemes::AbstractEncryptionScheme::gen_sk(ctx, std::nullopt).first;
  QuietStdout quiet;
  for (auto _ : state) {
    encryption_schemes::CKKS_Ciphertext ct = homomorphic_operations::gen_square_key_ckks(ctx, key);
    benchmark::DoNotOptimize(ct.b.data_ptr());
  }
}

BENCHMARK(BM_GenerateKey)
    ->Args({4096, 3, 3, 0})
    ->Args({4096, 3, 3, 1})
    ->Args({4096, 3, 3, 2})
    ->Args({4096, 3, 3, 3})
    ->Args({8192, 4, 3, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GadgetEncryption)
    ->Args({4096, 3, 3})
    ->Args({8192, 5, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
