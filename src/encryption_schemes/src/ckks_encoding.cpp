// CKKS encoding and decoding through the canonical embedding.
#include <ATen/ATen.h>

#include <c10/util/complex.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "encryption_schemes/ckks.h"
#include "tensor_engine/tensor_helpers.h"

namespace encryption_schemes {

using context_utils::Context;

std::vector<double> ckks_scale_list(const Context& ctx,
                                    const std::optional<std::vector<double>>& pt_scale) {
  if (pt_scale) return *pt_scale;
  return {static_cast<double>(ctx.params.pt_scale)};
}

namespace {

// e^(iπk/n) for k = 0 .. n-1: the complex constant iπ/n times k, then exp,
// in the tensor library's complex arithmetic.
at::Tensor twist_factors(int64_t n) {
  const at::Tensor step = at::full({1}, c10::complex<double>(0.0, M_PI) / static_cast<double>(n),
                                   at::TensorOptions(at::kComplexDouble));
  const at::Tensor k = tensor_engine::arange_int64(0, n, 1).to(at::kComplexDouble);
  return at::exp(step * k);
}

// The real parts of x, rounded half to even, as int64. A value that is not a
// number or lies outside [-2^63, 2^63) has no int64 form and is refused
// before anything is converted.
at::Tensor round_real_to_int64(const at::Tensor& x) {
  const at::Tensor rounded = at::round(at::real(x)).contiguous();
  const double* values = rounded.data_ptr<double>();
  const int64_t count = rounded.numel();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  for (int64_t i = 0; i < count; ++i) {
    // Written so that NaN fails the test.
    if (!(values[i] >= -kLimit && values[i] < kLimit)) {
      throw std::invalid_argument(
          "CKKS encode: a scaled value is not finite or does not fit in int64");
    }
  }
  return rounded.to(at::kLong);
}

}  // namespace

at::Tensor _CKKS::encode(const Context& ctx, at::Tensor x,
                         std::optional<std::vector<double>> pt_scale) {
  const int64_t n = ctx.params.n;
  if (x.dim() < 1 || x.size(-1) != n / 2) {
    throw std::invalid_argument("CKKS encode: the slot axis must hold n/2 = " +
                                std::to_string(n / 2) + " values");
  }
  for (double s : ckks_scale_list(ctx, pt_scale)) x = x * s;
  x = at::cat({x, x.flip(-1)}, -1).to(at::kComplexDouble);
  x = tensor_engine::ifft_contiguous(x, static_cast<int32_t>(n), -1);
  x = x * twist_factors(n);
  return round_real_to_int64(x);
}

at::Tensor _CKKS::decode(const Context& ctx, at::Tensor x,
                         std::optional<std::vector<double>> pt_scale) {
  const int64_t n = ctx.params.n;
  for (double s : ckks_scale_list(ctx, pt_scale)) x = x / s;
  x = x.to(at::kDouble);
  x = tensor_engine::rfft_double(x, static_cast<int32_t>(2 * n), -1);
  x = x.index({at::indexing::Ellipsis, at::indexing::Slice(1, n, 2)});
  return at::real(x).contiguous();
}

}  // namespace encryption_schemes
