#include "homomorphic_operations/clear_operations.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "encryption_schemes/pt_modulus.h"
#include "serialization/tensor_conversion.h"
#include "tensor_engine/axis_modsum.h"
#include "tensor_engine/mod_arith.h"

namespace homomorphic_operations {

namespace {

using context_utils::Context;
using encryption_schemes::center_mod_pt;
using encryption_schemes::reduce_mod_pt;

[[noreturn]] void refuse_type() {
  throw std::invalid_argument("ApplyClear not implemented for HomOpType");
}

const at::Tensor& pt_modulus(const Context& ctx) { return ctx.params.pt_mod_state.active_q_list; }

// A constant (ConstAdd, ConstMul, matrix products) is tested on the message
// before conversion: an absent holder would convert to a zero scalar and turn
// the operation into a silent no-op or a zeroing.
[[noreturn]] void refuse_missing_constant(const char* op_name) {
  throw std::invalid_argument(std::string(op_name) + " needs its constant tensor");
}

at::Tensor const_add(const Context& ctx, at::Tensor x, at::Tensor c) {
  if (ctx.is_ckks) return at::add(x, c).to(at::kDouble);
  const at::Tensor& t = pt_modulus(ctx);
  x = reduce_mod_pt(ctx, x);
  c = reduce_mod_pt(ctx, c);
  return center_mod_pt(ctx, tensor_engine::mod_add(x, c, t, /*inplace=*/true));
}

// result[n, i..., j...] = sum over k of w[n, k] * x[i..., k, j...]: the axis
// is contracted away and a leading axis of w's rows comes first.
at::Tensor const_mat_mul(const Context& ctx, at::Tensor x,
                         morvane_proto::ConstMatMulApplyClearParams params,
                         const char* op_name) {
  at::Tensor w = serialization::holder_to_tensor(std::move(*params.mutable_data()));
  const int32_t rows = static_cast<int32_t>(w.size(0));
  const int64_t rank = x.dim();
  int64_t axis = params.pt_mul_axis();
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) {
    throw std::invalid_argument(std::string(op_name) + ": pt_mul_axis " +
                                std::to_string(params.pt_mul_axis()) +
                                " is outside the axes of a tensor of rank " +
                                std::to_string(rank));
  }
  const std::vector<int64_t> orig = x.sizes().vec();

  // x as [P, K, S] around the axis, w as [N, 1, K, 1].
  x = axis == rank - 1 ? x.unsqueeze(-1) : x.flatten(axis + 1, -1);
  x = axis == 0 ? x.unsqueeze(0) : x.flatten(0, axis - 1);
  w = w.unsqueeze(-1).unsqueeze(-3);

  at::Tensor y;
  if (ctx.is_ckks) {
    y = at::mul(x, w).to(at::kDouble).sum(-2);
  } else {
    const at::Tensor& t = pt_modulus(ctx);
    std::vector<int64_t> product_shape = at::infer_size(x.sizes(), w.sizes());
    if (product_shape[product_shape.size() - 2] == 0) {
      // An empty sum is 0, as in CKKS; the modular sum would hand the empty
      // axis back unsummed and the final reshape would fail.
      product_shape.erase(product_shape.end() - 2);
      y = at::zeros(product_shape, at::kLong);
    } else {
      x = reduce_mod_pt(ctx, x);
      w = reduce_mod_pt(ctx, w);
      y = tensor_engine::mod_mul(x, w, t, /*inplace=*/true);
      y = tensor_engine::axis_modsum(y.unsqueeze(-1), -3, t).squeeze(-1);
      y = center_mod_pt(ctx, y);
    }
  }

  std::vector<int64_t> shape = {rows};
  for (int64_t d = 0; d < rank; ++d) {
    if (d != axis) shape.push_back(orig[d]);
  }
  return y.reshape(shape);
}

at::Tensor unfold(const at::Tensor& x, const morvane_proto::UnfoldApplyClearParams& u) {
  // Entries 0 and 1 of each list are the two spatial axes.
  if (u.kernel_size_size() < 2 || u.padding_size() < 2 || u.stride_size() < 2) {
    throw std::invalid_argument(
        "Unfold needs two entries in each of kernel_size, padding and stride");
  }
  const std::vector<int64_t> kernel_size = {u.kernel_size(0), u.kernel_size(1)};
  const std::vector<int64_t> padding = {u.padding(0), u.padding(1)};
  const std::vector<int64_t> stride = {u.stride(0), u.stride(1)};
  return unfold_patches(x, kernel_size, padding, stride);
}

}  // namespace

at::Tensor clear_mul(const Context& ctx, at::Tensor a, at::Tensor b) {
  if (ctx.is_ckks) return at::mul(a, b).to(at::kDouble);
  const at::Tensor& t = pt_modulus(ctx);
  // For a square, a and b are one tensor: reduced twice (the second time
  // changes nothing), it then receives the product itself.
  a = reduce_mod_pt(ctx, a);
  b = reduce_mod_pt(ctx, b);
  return center_mod_pt(ctx, tensor_engine::mod_mul(a, b, t, /*inplace=*/true));
}

at::Tensor apply_clear(int32_t op_type, const Context& ctx, at::Tensor x,
                       morvane_proto::ApplyClearParams params) {
  switch (op_type) {
    case morvane_proto::ConstAdd: {
      if (!params.has_const_add() || !params.const_add().has_data()) {
        refuse_missing_constant("ConstAdd");
      }
      at::Tensor c =
          serialization::holder_to_tensor(std::move(*params.mutable_const_add()->mutable_data()));
      return const_add(ctx, std::move(x), std::move(c));
    }
    case morvane_proto::ConstMul: {
      if (!params.has_const_mul() || !params.const_mul().has_data()) {
        refuse_missing_constant("ConstMul");
      }
      at::Tensor c =
          serialization::holder_to_tensor(std::move(*params.mutable_const_mul()->mutable_data()));
      return clear_mul(ctx, std::move(x), std::move(c));
    }
    case morvane_proto::Square:
      return clear_mul(ctx, x, x);
    case morvane_proto::MatMulBaseKey:
    case morvane_proto::MatMulFullKey: {
      const char* name = op_type == morvane_proto::MatMulBaseKey ? "MatMulBaseKey" : "MatMulFullKey";
      if (!params.has_const_mat_mul() || !params.const_mat_mul().has_data()) {
        refuse_missing_constant(name);
      }
      return const_mat_mul(ctx, std::move(x), std::move(*params.mutable_const_mat_mul()), name);
    }
    case morvane_proto::Unfold:
      return unfold(x, params.unfold());
    case morvane_proto::Reshape: {
      const auto& dims = params.reshape().dims();
      return x.reshape(std::vector<int64_t>(dims.begin(), dims.end()));
    }
    case morvane_proto::Softmax:
      return at::softmax(x, params.softmax().dim());
    case morvane_proto::ReLU:
      return at::relu(x);
    case morvane_proto::Clamp: {
      const c10::optional<at::Scalar> lower(static_cast<double>(params.clamp().min_val()));
      const c10::optional<at::Scalar> upper(static_cast<double>(params.clamp().max_val()));
      return at::clamp(x, lower, upper);
    }
    default:
      // AuxPropagateKey, Mul, ModSwitch, the slot sums and every undeclared value.
      refuse_type();
  }
}

}  // namespace homomorphic_operations
