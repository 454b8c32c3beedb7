#pragma once
// The clear operations a client block runs on a plaintext tensor. CKKS works
// on real values (arithmetic results float64); RBGV on integers modulo the
// plaintext modulus t (arithmetic results int64, centred into (-t/2, t/2]).
#include <ATen/ATen.h>

#include <cstdint>

#include "context_utils/context.h"
#include "serialization/hom_op.pb.h"

namespace homomorphic_operations {

// x after the operation `op_type` (a HomOpType value) with its parameters.
// Refuses with std::invalid_argument:
//   - a type that is no clear operation ("ApplyClear not implemented for HomOpType");
//   - ConstAdd, ConstMul or a matrix product whose constant (the sub-message
//     or its data field) is absent;
//   - Unfold lists with fewer than two entries;
//   - a matrix-product axis outside [-rank, rank).
// Shape and element-type errors are the tensor library's (c10::Error). RBGV
// reduces x and the constants in place.
at::Tensor apply_clear(int32_t op_type, const context_utils::Context& ctx, at::Tensor x,
                       morvane_proto::ApplyClearParams params);

// The element-wise product a * b in the context's number system: float64 for
// CKKS (after the library's own type promotion), the centred residue modulo t
// for RBGV (a and b are reduced in place first).
at::Tensor clear_mul(const context_utils::Context& ctx, at::Tensor a, at::Tensor b);

// The library's im2col of x (3-D [C, H, W] or 4-D [B, C, H, W]) with dilation
// 1; int64 input, which the library's im2col does not implement, is gathered
// exactly into the same layout, with the library's own shape checks.
at::Tensor unfold_patches(const at::Tensor& x, at::IntArrayRef kernel_size,
                          at::IntArrayRef padding, at::IntArrayRef stride);

}  // namespace homomorphic_operations
