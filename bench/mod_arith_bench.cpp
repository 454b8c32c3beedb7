// Modular kernels on [8192, 8] int64 residues with one prime per column
// (q broadcast [8]). Reports ns/elem: time per element of the input.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tensor_engine/axis_modsum.h"
#include "tensor_engine/mod_arith.h"

namespace {

// kRows * kCols = 65536 elements per call, the count that report_per_element divides by.
constexpr int64_t kRows = 8192;
constexpr int64_t kCols = 8;

// The eight largest primes below 2^60 and below 2^30.
at::Tensor primes_below(int bits) {
  // Only bits == 60 selects this list; any other value of bits falls through to the second list.
  const std::vector<int64_t> near_2_60 = {
      1152921504606846883, 1152921504606846869, 1152921504606846803,
      1152921504606846797, 1152921504606846719, 1152921504606846697,
      1152921504606846607, 1152921504606846581};
  const std::vector<int64_t> near_2_30 = {1073741789, 1073741783, 1073741741,
                                          1073741723, 1073741719, 1073741717,
                                          1073741689, 1073741671};
  return at::tensor(bits == 60 ? near_2_60 : near_2_30, at::kLong);
}

// randint draws from [0, INT64_MAX), and at::remainder by q of shape [8] broadcasts along the last
// axis, so column j holds canonical residues in [0, q[j]).
at::Tensor residues(const at::Tensor& primes) {
  return at::remainder(
      at::randint(0, INT64_MAX, {kRows, kCols}, at::kLong), primes);
}

// kIsIterationInvariantRate multiplies the value by the iteration count and divides by elapsed
// seconds, and kInvert flips that, giving nanoseconds per element; for example 100 µs per
// iteration gives 100e-6 / 65536e-9 ≈ 1.53 ns/elem.
void report_per_element(benchmark::State& state) {
  state.counters["ns/elem"] = benchmark::Counter(
      static_cast<double>(kRows * kCols) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Args: prime size in bits, intra-op threads.
void BM_ModMul(benchmark::State& state) {
  // The thread count is saved here and restored at the end, so later benchmarks in the process do
  // not inherit range(1) threads.
  const int previous_threads = at::get_num_threads();
  at::set_num_threads(static_cast<int>(state.range(1)));
  const at::Tensor q = primes_below(static_cast<int>(state.range(0)));
  const at::Tensor a = residues(q);
  const at::Tensor b = residues(q);
  // The output is allocated once, outside the timed loop, and handed to every call.
  at::Tensor out = at::empty({kRows, kCols}, at::kLong);
  for (auto _ : state) {
    tensor_engine::mod_mul(a, b, q, false, &out);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  report_per_element(state);
  at::set_num_threads(previous_threads);
}
BENCHMARK(BM_ModMul)->ArgNames({"bits", "threads"})
    ->Args({60, 1})->Args({30, 1})->Args({60, 4})->Args({30, 4});

// Args: prime size in bits, summed axis (0: 8 sums of 8192, 1: 8192 sums of 8).
void BM_AxisModsum(benchmark::State& state) {
  // No thread count is set here, so this runs with whatever intra-op count the process has at that
  // moment.
  const at::Tensor q = primes_below(static_cast<int>(state.range(0)));
  const at::Tensor x = residues(q);
  const auto axis = static_cast<int32_t>(state.range(1));
  for (auto _ : state) {
    at::Tensor sum = tensor_engine::axis_modsum(x, axis, q);
    benchmark::DoNotOptimize(sum.data_ptr());
  }
  report_per_element(state);
}
BENCHMARK(BM_AxisModsum)->ArgNames({"bits", "axis"})
    ->Args({60, 0})->Args({30, 0})->Args({60, 1})->Args({30, 1});

}  // namespace
