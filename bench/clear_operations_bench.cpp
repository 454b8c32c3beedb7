// RBGV clear operations on realistic plaintext sizes (t = 65537): the matrix
// product along an axis (modular axis sum), an element-wise product, and the
// exact int64 unfold beside the library's float64 im2col of the same shape.
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "homomorphic_operations/clear_operations.h"
#include "serialization/tensor_conversion.h"
#include "support/context_builder.h"

namespace {

const context_utils::Context& rbgv_context() {
  static const context_utils::Context ctx([] {
    test_support::ContextOptions options;
    options.is_ckks = false;
    return test_support::build_context_bytes(options);
  }());
  return ctx;
}

morvane_proto::ApplyClearParams matmul_params(at::Tensor w, int32_t axis) {
  morvane_proto::ApplyClearParams p;
  serialization::tensor_to_holder(w, p.mutable_const_mat_mul()->mutable_data());
  p.mutable_const_mat_mul()->set_pt_mul_axis(axis);
  return p;
}

// x [64, 256] times W [128, 256] along axis 1.
void BM_RbgvMatMul(benchmark::State& state) {
  const at::Tensor x = at::randint(-40000, 40000, {64, 256}, at::kLong);
  const auto params = matmul_params(at::randint(-40000, 40000, {128, 256}, at::kLong), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(homomorphic_operations::apply_clear(
        morvane_proto::MatMulBaseKey, rbgv_context(), x.clone(), params));
  }
}
BENCHMARK(BM_RbgvMatMul)->Unit(benchmark::kMillisecond);

void BM_RbgvSquare(benchmark::State& state) {
  const at::Tensor x = at::randint(-40000, 40000, {1 << 20}, at::kLong);
  for (auto _ : state) {
    benchmark::DoNotOptimize(homomorphic_operations::apply_clear(
        morvane_proto::Square, rbgv_context(), x.clone(), morvane_proto::ApplyClearParams()));
  }
}
BENCHMARK(BM_RbgvSquare)->Unit(benchmark::kMillisecond);

// A batch of 8 images [16, 32, 32], 3x3 kernel, padding 1, stride 1.
void BM_Unfold(benchmark::State& state) {
  const bool exact_int64 = state.range(0) != 0;
  const at::Tensor x = at::randint(-40000, 40000, {8, 16, 32, 32},
                                   exact_int64 ? at::kLong : at::kDouble);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        homomorphic_operations::unfold_patches(x, {3, 3}, {1, 1}, {1, 1}));
  }
  state.SetLabel(exact_int64 ? "int64 gather" : "float64 im2col");
}
BENCHMARK(BM_Unfold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
