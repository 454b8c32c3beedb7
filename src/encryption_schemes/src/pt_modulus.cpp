#include "encryption_schemes/pt_modulus.h"

#include "tensor_engine/mod_arith.h"

namespace encryption_schemes {

at::Tensor reduce_mod_pt(const context_utils::Context& ctx, at::Tensor x) {
  x.remainder_(tensor_engine::trap_free_divisor(ctx.params.pt_mod_state.active_q_list));
  return x;
}

at::Tensor center_mod_pt(const context_utils::Context& ctx, at::Tensor y) {
  const at::Tensor& t = ctx.params.pt_mod_state.active_q_list;
  // True division of the int64 t by 2 gives the default floating type; the
  // comparison promotes y to that type. Both roundings are part of the result.
  const at::Tensor half = t / 2;
  const at::Tensor above = y > half;
  return y - above * t;
}

}  // namespace encryption_schemes
