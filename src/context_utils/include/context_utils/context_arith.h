#pragma once
// The context's tables applied to tensors: residues into and out of the NTT
// domain, and the residues of a tensor modulo every active prime. Packing,
// the plaintext modulus, the gadget selection and CRT reconstruction are
// members of Context and ModState (context.h).

#include <ATen/ATen.h>

#include "context_utils/context.h"

namespace context_utils {

// Forward NTT of x along axis with the transform parameters and a state's
// tables. With add_modulus_axis, x first gets a last axis of size 1, which
// the transform spreads over the primes (axis counts in the tensor after that
// axis was added). Works in x's storage when x already has the result shape.
at::Tensor crt_ntt_forward(const CrtParams& params, const CrtState& state, at::Tensor x, int axis,
                           bool add_modulus_axis);

// Inverse NTT, with the same axis rule; the result shares x's storage when x
// already has the result shape.
at::Tensor crt_ntt_inverse(const CrtParams& params, const CrtState& state, at::Tensor x, int axis,
                           bool add_modulus_axis);

// x modulo every entry of q_list, on a new last axis: result[..., l] =
// x[...] mod q_l with the sign of q_l (in [0, q_l) for positive primes).
// A zero entry raises the tensor library's division error.
at::Tensor reduce_mod_q_list(const at::Tensor& q_list, at::Tensor x);

}  // namespace context_utils
