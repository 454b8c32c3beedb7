#include "tensor_engine/tensor_helpers.h"

#include <stdexcept>
#include <vector>

#include <ATen/ops/arange.h>
#include <ATen/ops/constant_pad_nd.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/fft_ifft.h>
#include <ATen/ops/fft_rfft.h>
#include <ATen/ops/take_along_dim.h>

namespace tensor_engine {

at::Tensor pad_end(const at::Tensor& x, int32_t amount, int32_t dim) {
  // The padding list has -2 * dim entries, so a dim of 0 or more has no list:
  // the same refusal a vector of negative length gives.
  if (dim >= 0) throw std::length_error("cannot create std::vector larger than max_size()");
  const int64_t list_length = -2 * static_cast<int64_t>(dim);
  // libtorch refuses a list longer than twice the rank; say so before a huge
  // dim makes us build that list.
  TORCH_CHECK(list_length / 2 <= x.dim(),
              "Length of pad should be no more than twice the number of dimensions of the "
              "input. Pad length is ",
              list_length, "while the input has ", x.dim(), "dimensions.");

  // constant_pad_nd reads (before, after) pairs from the last axis backwards:
  // everything stays zero but the `after` of axis dim, the list's last entry.
  std::vector<int64_t> padding(static_cast<size_t>(list_length), 0);
  padding.back() = amount;
  return at::constant_pad_nd(x, padding, /*value=*/0);
}

at::Tensor rfft_double(const at::Tensor& x, int32_t n, int32_t dim) {
  return at::fft_rfft(x.to(at::kDouble), n, dim).contiguous();
}

at::Tensor ifft_contiguous(const at::Tensor& x, int32_t n, int32_t dim) {
  return at::fft_ifft(x, n, dim).contiguous();
}

at::Tensor arange_int64(int64_t start, int64_t end, int64_t step) {
  // Integer scalars and no options: libtorch infers int64 on the CPU.
  return at::arange(at::Scalar(start), at::Scalar(end), at::Scalar(step));
}

at::Tensor take_along_rows(const at::Tensor& x, const at::Tensor& perm, int32_t dim,
                           int32_t row_dim) {
  const int64_t rank = x.dim();
  int64_t axis = dim;
  if (axis < 0) axis += rank;
  // Both axes index the shape list below, so both must name an axis of x.
  TORCH_CHECK_INDEX(axis >= 0 && axis < rank, "Dimension out of range (expected to be in range of [",
                    -rank, ", ", rank - 1, "], but got ", dim, ")");
  TORCH_CHECK_INDEX(row_dim >= 0 && row_dim < rank,
                    "Row dimension out of range (expected to be in range of [0, ", rank - 1,
                    "], but got ", row_dim, ")");

  // perm [R, m] becomes an index with m on axis dim and R on axis row_dim
  // (R wins when they coincide); every other axis broadcasts against x.
  std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
  shape[axis] = static_cast<int32_t>(perm.size(1));
  shape[row_dim] = static_cast<int32_t>(perm.size(0));
  return at::take_along_dim(x, perm.reshape(shape), axis);
}

at::Tensor permute_rows(const at::Tensor& x, const at::Tensor& perm, int32_t dim,
                        int32_t row_dim) {
  return take_along_rows(x.unsqueeze(row_dim), perm, dim, row_dim);
}

at::Tensor all_permutation_products(const at::Tensor& x, const at::Tensor& perms, int32_t dim,
                                    bool keep_identity) {
  const int64_t permutation_count = perms.size(0);
  // The table has 2^K entries, counted in 32 bits.
  if (permutation_count > 30) {
    throw std::invalid_argument("all_permutation_products: at most 30 permutations, got " +
                                std::to_string(permutation_count));
  }
  const int64_t entries = int64_t{1} << permutation_count;

  std::vector<int64_t> table_sizes{entries};
  table_sizes.insert(table_sizes.end(), x.sizes().begin(), x.sizes().end());
  at::Tensor table = at::empty(table_sizes, at::kLong);
  table.select(0, 0).copy_(x);

  // Entries [2^i, 2^(i+1)) are entries [0, 2^i) permuted by row i: one gather
  // per row, so the row of k's lowest set bit acts first.
  for (int64_t i = 0; i < permutation_count; ++i) {
    const int64_t made = int64_t{1} << i;
    const at::Tensor permuted =
        permute_rows(table.narrow(0, 0, made), perms[i].unsqueeze(0), dim, 0);
    table.narrow(0, made, made).copy_(permuted.squeeze(0));
  }
  return keep_identity ? table : table.slice(0, 1);
}

}  // namespace tensor_engine
