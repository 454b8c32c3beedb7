// Samplers against the cost of the random bytes they consume.
#include <cstdint>
#include <vector>

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <sodium/randombytes.h>

#include "tensor_engine/samplers.h"

namespace {

// 2^20 elements per call; SetItemsProcessed counts these, so all four benchmarks report comparable
// items per second.
constexpr int64_t kElements = int64_t{1} << 20;

void BM_RandomBytesOnly(benchmark::State& state) {
  // Eight bytes per element, the raw randomness for 2^20 int64 values, serves as the baseline for
  // the samplers.
  std::vector<unsigned char> bytes(static_cast<size_t>(kElements) * 8);
  for (auto _ : state) {
    randombytes_buf(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_RandomBytesOnly);

// Arg: the modulus, from a small prime above 2^31 to one above 2^63.
void BM_SampleUniformMod(benchmark::State& state) {
  // The tensor is allocated once and refilled in place on each iteration; state.range(0) is passed
  // straight through as the modulus.
  at::Tensor t = at::empty({kElements}, at::kLong);
  for (auto _ : state) tensor_engine::sample_uniform_mod(t, state.range(0));
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_SampleUniformMod)
    ->Arg(2147483659LL)                // 2^31 + 11
    ->Arg(1152921504606584833LL)       // about 2^60
    ->Arg(INT64_C(-9223372036854775807));  // 2^63 + 1

void BM_SampleUniformRange(benchmark::State& state) {
  at::Tensor t = at::empty({kElements}, at::kLong);
  // Fixed bounds, the same on every iteration, filling an int64 tensor.
  for (auto _ : state) tensor_engine::sample_uniform_range(t, 0, 2147483647);
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_SampleUniformRange);

void BM_SampleGaussian(benchmark::State& state) {
  // A float32 tensor, unlike the int64 tensors of the samplers above.
  at::Tensor t = at::empty({kElements}, at::kFloat);
  for (auto _ : state) tensor_engine::sample_gaussian(t, 0.0f, 3.2f);
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_SampleGaussian);

}  // namespace
