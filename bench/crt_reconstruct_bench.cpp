// CRT reconstruction of decrypted residue rows [n, L] with the builder's
// contexts (primes of 60 and 31 bits), one big integer per row.
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

#include "context_utils/context.h"
#include "support/context_builder.h"

namespace {

void BM_CrtReconstruct(benchmark::State& state) {
  test_support::ContextOptions options;
  options.n = static_cast<int>(state.range(0));
  options.num_primes = static_cast<int>(state.range(1));
  const context_utils::Context ctx(test_support::build_context_bytes(options));
  const context_utils::ModState& mod_state = ctx.init_state.mod_state;
  const at::Tensor residues =
      at::remainder(at::randint(0, int64_t{1} << 62, {options.n, options.num_primes}, at::kLong),
                    mod_state.active_q_list);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mod_state.crt_reconstruct(residues, mod_state.active_q));
  }
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(state.iterations() * options.n) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CrtReconstruct)->Args({8192, 3})->Args({16384, 5})->Unit(benchmark::kMicrosecond);

}  // namespace
