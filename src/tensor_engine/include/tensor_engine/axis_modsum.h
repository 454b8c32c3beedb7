#pragma once
// Sum of an int64 tensor along one axis modulo a broadcast modulus, with the
// running sum reduced after every addition so that a long sum of residues
// never leaves the range of the modulus.

#include <ATen/ATen.h>
#include <ATen/TensorIterator.h>

#include <cstdint>

namespace tensor_engine {

// Sum of x along `axis` (negative counts from the end) modulo q, which
// broadcasts against x without stretching x's axes. Each step is
// s = acc + x, acc = s - (s < q ? 0 : q), from 0 in iteration order, so x in
// [0, q) gives the exact sum mod q; q = 0 leaves the plain two's-complement sum.
// Returns x itself when the axis has at most one element; otherwise a new
// tensor without the axis. Axis, element-type (x and q must be int64) and
// broadcasting errors are the tensor library's (c10::Error).
at::Tensor axis_modsum(at::Tensor x, int32_t axis, const at::Tensor& q);

// Fills `out` (x's shape with the summed axis of size 1) with the sums above.
void axis_modsum_kernel(const at::Tensor& out, const at::Tensor& x,
                        const at::Tensor& q);

// Calls `loop` once for every output element of the reduction iterator
// `iter`, with a copy of it restricted to the input elements that reduce into
// that element (with `iter` itself when there is one output element). Any
// number of inputs is accepted. Everything runs on the calling thread; with
// `parallelize` and a large iterator the walk goes through a split along one
// kept dimension, whose body runs once for its whole extent.
void foreach_reduced_output(at::TensorIteratorBase& iter,
                            at::TensorIteratorBase::loop_subiter_t loop,
                            bool parallelize);

}  // namespace tensor_engine
