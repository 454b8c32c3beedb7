// The modular axis sum and the walk over the output elements of a reduction
// iterator that drives it.
//
// The tensor library has a walk of this kind as a member of its iterator, but
// that member admits exactly one input, and the sum needs two (the values and
// the moduli). The walk below is the same traversal under a name of our own:
// replacing the library's member would also change what the library's own
// reductions run, depending on the order in which libraries are loaded.
//
// Order of a sum: each output element is produced by exactly one call of the
// per-element reduction, from a zero start, in the iterator's order of the
// reduced dimensions. With values in [0, q) the order does not matter; for
// values outside that range the result is the step rule applied in that
// order, first element first.
#include "tensor_engine/axis_modsum.h"

#include <ATen/Parallel.h>
#include <ATen/WrapDimUtils.h>
#include <c10/util/SmallBuffer.h>

#include <algorithm>
#include <vector>

namespace tensor_engine {
namespace {

// Iterators with fewer elements than this are walked without a split.
constexpr int64_t kGrainSize = 32768;

// Counter over the positions of the kept (non-reduced) dimensions of a
// reduction iterator, innermost dimension first as the iterator orders them.
// `offset` is the linear position reached within `range`. The values sit in
// a small buffer with room for four dimensions inline (more go to the heap),
// made for one walk and dropped at its end.
struct DimCounter {
  DimCounter(at::IntArrayRef shape, at::Range range);

  bool is_done() const { return offset >= range.end; }
  at::IntArrayRef position() const {
    return at::IntArrayRef(values.data(), values.size());
  }
  void increment();

  at::IntArrayRef shape;
  at::Range range;
  c10::SmallBuffer<int64_t, 4> values;
  int64_t offset;
};

DimCounter::DimCounter(at::IntArrayRef shape, at::Range range)
    : shape(shape), range(range), values(shape.size()), offset(range.begin) {
  std::fill(values.begin(), values.end(), int64_t{0});
}

// Advances by one position, carrying innermost first; the carry out of the
// outermost dimension is dropped (the walk ends there through `offset`).
//
// A value that reaches its size wraps to value - size, which is 0 for a step
// of one; the check below keeps the counter inside its shape whatever the
// step. The loop stops at the first dimension that absorbs the step, so a
// walk over N positions costs fewer than 2N dimension updates in all.
// Positions are visited in the iterator's order, innermost fastest.
//
// The two internal checks of this file report their line numbers, which
// stay where they are (here and in find_split_dim).
void DimCounter::increment() {
  offset += 1;
  for (size_t dim = 0; dim < values.size(); ++dim) {
    const int64_t size = shape[dim];
    int64_t value = values[dim] + 1;
    if (value < size) {
      values[dim] = value;
      return;
    }
    value -= size;
    TORCH_INTERNAL_ASSERT(value < size);
    values[dim] = value;
  }
}

// Number of positions of a shape (1 for no dimensions).
int64_t count_positions(at::IntArrayRef shape) {
  int64_t count = 1;
  for (const int64_t size : shape) {
    count *= size;
  }
  return count;
}

// The kept dimension along which a large walk is split: the first one, from
// the outermost inwards, with at least as many positions as there are
// threads; failing that the largest kept one (the outer one on equal sizes).
// Reduced dimensions come first in a reduction iterator, so the scan stops
// at the first reduced one it meets.
//
// The outermost dimension is kept whenever the output has more than one
// element, which is the only case that reaches the split; the final check
// states that.
int find_split_dim(at::TensorIteratorBase& iter) {
  const int num_threads = at::get_num_threads();
  const at::IntArrayRef shape = iter.shape();
  int best_dim = iter.ndim() - 1;
  for (int dim = best_dim; dim >= 0 && !iter.is_dim_reduced(dim); --dim) {
    if (shape[dim] >= num_threads) {
      return dim;
    }
    if (shape[dim] > shape[best_dim]) {
      best_dim = dim;
    }
  }
  TORCH_INTERNAL_ASSERT(!iter.is_dim_reduced(best_dim));
  return best_dim;
}

// Adds one 2-D block of values into the accumulator. Operands: 0 the output
// (neither read nor written here), 1 the values x, 2 the moduli q. The
// accumulator stays in [0, q) for values in [0, q), so s never overflows.
void modsum_loop2d(int64_t& acc, char** data, const int64_t* strides,
                   int64_t size0, int64_t size1) {
  const char* x_row = data[1];
  const char* q_row = data[2];
  const int64_t x_stride = strides[1];
  const int64_t q_stride = strides[2];
  const int64_t x_outer_stride = strides[4];
  const int64_t q_outer_stride = strides[5];
  int64_t sum = acc;
  for (int64_t row = 0; row < size1; ++row) {
    if (row > 0) {
      x_row += x_outer_stride;
      q_row += q_outer_stride;
    }
    const char* x_ptr = x_row;
    const char* q_ptr = q_row;
    for (int64_t i = 0; i < size0; ++i) {
      const int64_t value = *reinterpret_cast<const int64_t*>(x_ptr);
      const int64_t modulus = *reinterpret_cast<const int64_t*>(q_ptr);
      const int64_t s = static_cast<int64_t>(static_cast<uint64_t>(sum) +
                                             static_cast<uint64_t>(value));
      const uint64_t subtrahend = s < modulus ? 0 : static_cast<uint64_t>(modulus);
      sum = static_cast<int64_t>(static_cast<uint64_t>(s) - subtrahend);
      x_ptr += x_stride;
      q_ptr += q_stride;
    }
  }
  acc = sum;
}

// Reduces the inputs of one output element into it.
void modsum_reduce_elt(at::TensorIteratorBase& sub_iter) {
  int64_t acc = 0;
  sub_iter.serial_for_each(
      [&acc](char** data, const int64_t* strides, int64_t size0, int64_t size1) {
        modsum_loop2d(acc, data, strides, size0, size1);
      },
      {0, sub_iter.numel()});
  *static_cast<int64_t*>(sub_iter.data_ptr(0)) = acc;
}

}  // namespace

void foreach_reduced_output(at::TensorIteratorBase& iter,
                            at::TensorIteratorBase::loop_subiter_t loop,
                            bool parallelize) {
  const at::IntArrayRef shape = iter.shape();
  const at::Tensor& output = iter.output(0);
  if (output.numel() == 0) {
    return;
  }
  if (output.numel() == 1) {
    loop(iter);
    return;
  }

  if (iter.numel() < kGrainSize || at::get_num_threads() == 1 ||
      at::in_parallel_region() || !parallelize) {
    // The iterator keeps its reduced dimensions first: fix each position of
    // the kept ones in turn and hand over the reduced ones whole.
    const int reduce_dims = iter.num_reduce_dims();
    const at::IntArrayRef kept_shape = shape.slice(reduce_dims);
    DimCounter counter(kept_shape, {0, count_positions(kept_shape)});
    while (!counter.is_done()) {
      at::TensorIterator reduced = iter;
      reduced.select_all_keeping_dim(reduce_dims, counter.position());
      loop(reduced);
      counter.increment();
    }
    return;
  }

  // Split along one kept dimension. The sum runs on the calling thread, so
  // the split is one body over the whole extent, seen as thread 0; the
  // nested walk is serial.
  const int dim = find_split_dim(iter);
  const int64_t cols = shape[dim];
  if (cols < 1) {
    return;
  }
  at::internal::ThreadIdGuard thread_id_guard(0);
  at::TensorIterator sub_iter = iter;
  sub_iter.narrow(dim, 0, cols);
  foreach_reduced_output(sub_iter, loop, false);
}

void axis_modsum_kernel(const at::Tensor& out, const at::Tensor& x,
                        const at::Tensor& q) {
  // With resizing off, out's size-1 axis takes part in the broadcast and
  // marks the summed axis as reduced.
  at::TensorIteratorConfig config;
  config.add_owned_output(out)
      .add_owned_input(x)
      .add_owned_input(q)
      .is_reduction(true)
      .resize_outputs(false);
  at::TensorIterator iter = config.build();
  foreach_reduced_output(iter, modsum_reduce_elt, true);
}

at::Tensor axis_modsum(at::Tensor x, int32_t axis, const at::Tensor& q) {
  const int64_t length = x.size(axis);
  if (length <= 1) {
    return x;
  }
  const int64_t dim = at::maybe_wrap_dim(axis, x.dim());
  std::vector<int64_t> out_shape = x.sizes().vec();
  out_shape[static_cast<size_t>(dim)] = 1;
  at::Tensor out = at::empty(out_shape, at::kLong);
  axis_modsum_kernel(out, x, q);
  return out.squeeze(dim);
}

}  // namespace tensor_engine
