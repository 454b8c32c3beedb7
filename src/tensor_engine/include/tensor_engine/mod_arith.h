#pragma once
// Element-wise modular arithmetic on int64 tensors: multiplication, addition
// with one conditional subtraction, and the lift of negatives. The modulus is a
// tensor broadcast against the operands, so each element has its own modulus.
// Operands are never converted: every operand and output must be int64.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace tensor_engine {

// Output shape of an element-wise operation: right-aligned, the larger size
// wins at each axis. Sizes that cannot broadcast are not refused here (the
// kernel's iterator refuses them). All operands 0-dimensional give {}.
std::vector<int64_t> broadcast_shape(const at::Tensor& a, const at::Tensor& b);
std::vector<int64_t> broadcast_shape(const at::Tensor& a, const at::Tensor& b,
                                     const at::Tensor& q);

// The tensor that receives a result: *out when out is not null; else `a`
// itself when `inplace` is set and a's sizes equal `shape`; else a new
// uninitialised contiguous int64 tensor of `shape`.
at::Tensor make_out_tensor(const at::Tensor& a, bool inplace,
                           at::IntArrayRef shape, at::Tensor* out);

// (a·b) mod q per element; the remainder keeps the sign of the product
// (-3·5 mod 7 = -1), exact for any int64 a and b. Throws std::invalid_argument
// when an int64 q holds a zero, before anything is written. Broadcasting,
// element-type and overlap errors are the tensor library's (c10::Error).
at::Tensor mod_mul(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q,
                   bool inplace = false, at::Tensor* out = nullptr);

// a + b minus q once where the sum reaches q; in [0, q) for a, b in [0, q).
at::Tensor mod_add(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q,
                   bool inplace = false, at::Tensor* out = nullptr);

// a + q where a is negative, a elsewhere; in [0, q) for a in [-q, q).
at::Tensor mod_lift_negative(const at::Tensor& a, const at::Tensor& q,
                             bool inplace = false, at::Tensor* out = nullptr);

// The divisor to hand the tensor library's integer remainder: `divisor` with
// every -1 replaced by 1. The remainder of the most negative value by -1
// overflows and traps (SIGFPE) in the library's kernel; every remainder by -1
// or by 1 is 0, so the values stay the same. Other element types pass as is.
at::Tensor trap_free_divisor(const at::Tensor& divisor);

}  // namespace tensor_engine
