// Short compositions of the NTT and tensor-library operations over the
// context's records.
#include "context_utils/context_arith.h"

#include "tensor_engine/mod_arith.h"
#include "tensor_engine/ntt.h"

namespace context_utils {

at::Tensor crt_ntt_forward(const CrtParams& params, const CrtState& state, at::Tensor x, int axis,
                           bool add_modulus_axis) {
  // The unsqueeze appends a size-1 modulus axis, so a tensor holding a single residue per element
  // matches the layout the NTT expects.
  if (add_modulus_axis) x = x.unsqueeze(-1);
  return tensor_engine::ntt_forward(params, state, std::move(x), axis, /*inplace=*/true);
}

at::Tensor crt_ntt_inverse(const CrtParams& params, const CrtState& state, at::Tensor x, int axis,
                           bool add_modulus_axis) {
  if (add_modulus_axis) x = x.unsqueeze(-1);
  return tensor_engine::ntt_inverse(params, state, std::move(x), axis);
}

at::Tensor reduce_mod_q_list(const at::Tensor& q_list, at::Tensor x) {
  // Each element gets one remainder per modulus on a new last axis, so x of shape [n] against an
  // L-entry q_list gives [n, L].
  return at::remainder(x.unsqueeze(-1), tensor_engine::trap_free_divisor(q_list));
}

at::Tensor& ModState::select_active(at::Tensor& x) const {
  const std::vector<int64_t> saved = x.sizes().vec();
  // Collapses all leading axes into one batch axis, so rows and columns can be picked without
  // knowing the rank.
  x = x.reshape({-1, x.size(-2), x.size(-1)});
  x = x.index({at::indexing::Slice(), active_rows, at::indexing::Slice()});
  x = at::take_along_dim(x, active_cols.unsqueeze(0).unsqueeze(-1), -1);
  x = x.flatten(0, -3);
  // The leading sizes kept are cut down to x's axes but two, which after the
  // flatten is always the first one.
  std::vector<int64_t> sizes(saved.begin(), saved.begin() + (x.dim() - 2));
  // The -1 lets reshape infer the product of the kept rows and columns.
  sizes.push_back(-1);
  x = x.reshape(sizes);
  return x;
}

at::Tensor Context::pt_pack(at::Tensor x) const {
  // A size-1 modulus axis is added so the transform runs along axis -2, the slot axis.
  const at::Tensor coefficients = tensor_engine::ntt_inverse(
      params.pt_pack_params, params.pt_pack_state, x.unsqueeze(-1), -2);
  // Drops the size-1 modulus axis again, so the result has x's shape.
  return coefficients.squeeze(-1);
}

at::Tensor Context::pt_unpack(at::Tensor x) const {
  const at::Tensor slots = tensor_engine::ntt_forward(params.pt_pack_params, params.pt_pack_state,
                                                      x.unsqueeze(-1), -2, /*inplace=*/true);
  return slots.squeeze(-1);
}

int64_t Context::get_pt_modulus() const {
  // Reads only the first entry of active_q_list.
  return params.pt_mod_state.active_q_list.select(0, 0).item<int64_t>();
}

}  // namespace context_utils
