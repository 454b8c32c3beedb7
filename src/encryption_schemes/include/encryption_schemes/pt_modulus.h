#pragma once
// Arithmetic modulo the plaintext modulus t: the first and only entry of the
// context's pt_mod_state.active_q_list, used as a tensor that broadcasts
// against its operand.
#include <ATen/ATen.h>

#include "context_utils/context.h"

namespace encryption_schemes {

// x modulo t, in place: every element lands in [0, t) whatever its sign (the
// remainder takes the divisor's sign). Returns x itself, so the caller's
// tensor is reduced too. Shape and element-type errors are the tensor library's.
at::Tensor reduce_mod_pt(const context_utils::Context& ctx, at::Tensor x);

// A new int64 tensor: y - t where y > t / 2, y elsewhere. t / 2 is a tensor of
// the library's default floating type (float32), and y is compared after
// promotion to it, so above 2^24 the boundary is where float32 rounding puts
// it. Values are not reduced first: only one t is subtracted.
at::Tensor center_mod_pt(const context_utils::Context& ctx, at::Tensor y);

}  // namespace encryption_schemes
