// Shared fixtures of the client-block tests: the three number systems (CKKS,
// RBGV with t = 65537, RBGV with t = 7), tensor and parameter builders, and
// plain references written as explicit loops over row-major values.
#pragma once

#include <ATen/ATen.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "serialization/hom_op.pb.h"
#include "serialization/tensor_conversion.h"
#include "support/context_builder.h"

namespace clear_op_fixtures {

// ---- contexts ------------------------------------------------------------

inline std::string ckks_context_bytes() {
  static const std::string bytes = test_support::build_context_bytes({});
  return bytes;
}

// An RBGV context whose plaintext modulus is t. The builder needs t = 1 mod 2n,
// which small t cannot meet; only the plaintext modulus list is read by the
// clear operations, so it is overwritten.
inline std::string rbgv_context_bytes(int64_t t) {
  test_support::ContextOptions options;
  options.is_ckks = false;
  morvane_proto::Context msg = test_support::build_context(options);
  *msg.mutable_params()->mutable_pt_mod_state()->mutable_active_q_list() =
      test_support::int64_holder({t}, {1});
  return msg.SerializeAsString();
}

inline const context_utils::Context& ckks() {
  static const context_utils::Context ctx(ckks_context_bytes());
  return ctx;
}
inline const context_utils::Context& rbgv() {
  static const context_utils::Context ctx(rbgv_context_bytes(65537));
  return ctx;
}
inline const context_utils::Context& rbgv7() {
  static const context_utils::Context ctx(rbgv_context_bytes(7));
  return ctx;
}

// ---- tensors -------------------------------------------------------------

inline at::Tensor i64(const std::vector<int64_t>& values, std::vector<int64_t> sizes) {
  return at::tensor(values, at::kLong).reshape(sizes).clone();
}
inline at::Tensor f64(const std::vector<double>& values, std::vector<int64_t> sizes) {
  return at::tensor(values, at::kDouble).reshape(sizes).clone();
}
inline at::Tensor f32(const std::vector<float>& values, std::vector<int64_t> sizes) {
  return at::tensor(values, at::kFloat).reshape(sizes).clone();
}
// 0, 1, 2, ... scaled and shifted: value i is scale * i + offset.
inline std::vector<int64_t> ramp(int64_t count, int64_t scale, int64_t offset) {
  std::vector<int64_t> v(count);
  for (int64_t i = 0; i < count; ++i) v[i] = scale * i + offset;
  return v;
}

inline morvane_proto::TensorHolder holder(at::Tensor t) {
  morvane_proto::TensorHolder msg;
  serialization::tensor_to_holder(t, &msg);
  return msg;
}

// ---- parameters ----------------------------------------------------------

inline morvane_proto::ApplyClearParams no_params() { return {}; }
inline morvane_proto::ApplyClearParams add_params(const at::Tensor& c) {
  morvane_proto::ApplyClearParams p;
  *p.mutable_const_add()->mutable_data() = holder(c);
  return p;
}
inline morvane_proto::ApplyClearParams mul_params(const at::Tensor& c) {
  morvane_proto::ApplyClearParams p;
  *p.mutable_const_mul()->mutable_data() = holder(c);
  return p;
}
inline morvane_proto::ApplyClearParams matmul_params(const at::Tensor& w, int32_t axis) {
  morvane_proto::ApplyClearParams p;
  *p.mutable_const_mat_mul()->mutable_data() = holder(w);
  p.mutable_const_mat_mul()->set_pt_mul_axis(axis);
  return p;
}
inline morvane_proto::ApplyClearParams unfold_params(std::vector<int32_t> kernel,
                                                     std::vector<int32_t> padding,
                                                     std::vector<int32_t> stride) {
  morvane_proto::ApplyClearParams p;
  auto* u = p.mutable_unfold();
  for (int32_t v : kernel) u->add_kernel_size(v);
  for (int32_t v : padding) u->add_padding(v);
  for (int32_t v : stride) u->add_stride(v);
  return p;
}
inline morvane_proto::ApplyClearParams reshape_params(std::vector<int32_t> dims) {
  morvane_proto::ApplyClearParams p;
  for (int32_t d : dims) p.mutable_reshape()->add_dims(d);
  return p;
}
inline morvane_proto::ApplyClearParams softmax_params(int32_t dim) {
  morvane_proto::ApplyClearParams p;
  p.mutable_softmax()->set_dim(dim);
  return p;
}
inline morvane_proto::ApplyClearParams clamp_params(float lo, float hi) {
  morvane_proto::ApplyClearParams p;
  p.mutable_clamp()->set_min_val(lo);
  p.mutable_clamp()->set_max_val(hi);
  return p;
}

// ---- references ----------------------------------------------------------

// The representative of v modulo t in (-t/2, t/2], from the exact rule 2r > t.
inline int64_t centred(__int128 v, int64_t t) {
  __int128 r = v % t;
  if (r < 0) r += t;
  return static_cast<int64_t>(2 * r > t ? r - t : r);
}

template <typename T>
std::vector<T> values_of(const at::Tensor& x) {
  const at::Tensor c = x.contiguous();
  return std::vector<T>(c.data_ptr<T>(), c.data_ptr<T>() + c.numel());
}

// Element-wise a + b or a * b after broadcasting. RBGV (t > 0): int64 operands,
// exact over 128 bits, then centred; CKKS (t == 0): in double.
inline at::Tensor ref_elementwise(const at::Tensor& a, const at::Tensor& b, bool multiply,
                                  int64_t t) {
  const auto both = at::broadcast_tensors({a, b});
  const std::vector<int64_t> sizes = both[0].sizes().vec();
  if (t > 0) {
    const auto va = values_of<int64_t>(both[0]);
    const auto vb = values_of<int64_t>(both[1]);
    std::vector<int64_t> out(va.size());
    for (size_t i = 0; i < va.size(); ++i) {
      const __int128 x = va[i], y = vb[i];
      out[i] = centred(multiply ? (x % t) * (y % t) : x + y, t);
    }
    return i64(out, sizes);
  }
  const auto va = values_of<double>(both[0].to(at::kDouble));
  const auto vb = values_of<double>(both[1].to(at::kDouble));
  std::vector<double> out(va.size());
  for (size_t i = 0; i < va.size(); ++i) out[i] = multiply ? va[i] * vb[i] : va[i] + vb[i];
  return f64(out, sizes);
}

// result[n, i..., j...] = sum over k of w[n][k] * x[i..., k, j...]; for t > 0
// the sum is exact over 128 bits and then centred, else it is formed in double.
inline at::Tensor ref_matmul(const at::Tensor& x, const at::Tensor& w, int64_t axis, int64_t t) {
  const std::vector<int64_t> xs = x.sizes().vec();
  const int64_t rank = static_cast<int64_t>(xs.size());
  if (axis < 0) axis += rank;
  int64_t before = 1, after = 1;
  for (int64_t d = 0; d < axis; ++d) before *= xs[d];
  for (int64_t d = axis + 1; d < rank; ++d) after *= xs[d];
  const int64_t k_len = xs[axis];
  const int64_t rows = w.size(0);
  std::vector<int64_t> shape = {rows};
  for (int64_t d = 0; d < rank; ++d) {
    if (d != axis) shape.push_back(xs[d]);
  }
  if (t > 0) {
    const auto vx = values_of<int64_t>(x);
    const auto vw = values_of<int64_t>(w);
    std::vector<int64_t> out;
    for (int64_t n = 0; n < rows; ++n)
      for (int64_t i = 0; i < before; ++i)
        for (int64_t j = 0; j < after; ++j) {
          __int128 sum = 0;
          for (int64_t k = 0; k < k_len; ++k) {
            sum += static_cast<__int128>(vw[n * k_len + k] % t) *
                   (vx[(i * k_len + k) * after + j] % t);
          }
          out.push_back(centred(sum, t));
        }
    return i64(out, shape);
  }
  const auto vx = values_of<double>(x.to(at::kDouble));
  const auto vw = values_of<double>(w.to(at::kDouble));
  std::vector<double> out;
  for (int64_t n = 0; n < rows; ++n)
    for (int64_t i = 0; i < before; ++i)
      for (int64_t j = 0; j < after; ++j) {
        double sum = 0;
        for (int64_t k = 0; k < k_len; ++k) sum += vw[n * k_len + k] * vx[(i * k_len + k) * after + j];
        out.push_back(sum);
      }
  return f64(out, shape);
}

// Sliding 2-D patches of a [C, H, W] or [B, C, H, W] tensor: row
// (c, i, j) = c * kh * kw + i * kw + j, column (oh, ow) = oh * out_w + ow, the
// input element at (oh * sh - ph + i, ow * sw - pw + j) or 0 outside it.
template <typename T>
at::Tensor ref_unfold(const at::Tensor& x, int64_t kh, int64_t kw, int64_t ph, int64_t pw,
                      int64_t sh, int64_t sw) {
  const bool batched = x.dim() == 4;
  const int64_t batch = batched ? x.size(0) : 1;
  const int64_t c_len = x.size(-3), h = x.size(-2), w = x.size(-1);
  const int64_t out_h = (h + 2 * ph - kh) / sh + 1, out_w = (w + 2 * pw - kw) / sw + 1;
  const auto v = values_of<T>(x);
  std::vector<T> out;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t c = 0; c < c_len; ++c)
      for (int64_t i = 0; i < kh; ++i)
        for (int64_t j = 0; j < kw; ++j)
          for (int64_t oh = 0; oh < out_h; ++oh)
            for (int64_t ow = 0; ow < out_w; ++ow) {
              const int64_t r = oh * sh - ph + i, s = ow * sw - pw + j;
              const bool inside = r >= 0 && r < h && s >= 0 && s < w;
              out.push_back(inside ? v[((b * c_len + c) * h + r) * w + s] : T(0));
            }
  std::vector<int64_t> shape = {c_len * kh * kw, out_h * out_w};
  if (batched) shape.insert(shape.begin(), batch);
  return at::tensor(out, x.options()).reshape(shape).clone();
}

// Softmax of a 2-D tensor along dim (0 or 1), in double.
inline at::Tensor ref_softmax_2d(const at::Tensor& x, int64_t dim) {
  const int64_t rows = x.size(0), cols = x.size(1);
  const auto v = values_of<double>(x.to(at::kDouble));
  std::vector<double> out(v.size());
  const int64_t outer = dim == 0 ? cols : rows, inner = dim == 0 ? rows : cols;
  for (int64_t a = 0; a < outer; ++a) {
    auto at_ = [&](int64_t b) { return dim == 0 ? b * cols + a : a * cols + b; };
    double total = 0;
    for (int64_t b = 0; b < inner; ++b) total += std::exp(v[at_(b)]);
    for (int64_t b = 0; b < inner; ++b) out[at_(b)] = std::exp(v[at_(b)]) / total;
  }
  return f64(out, {rows, cols});
}

}  // namespace clear_op_fixtures
