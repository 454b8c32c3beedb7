// Small tensor helpers: zero padding, FFT wrappers, integer ranges, and the
// slot permutations applied row by row. None changes its input; each returns
// a new tensor (or a view of one it made).
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace tensor_engine {

// x with `amount` zeros of its own element type appended at the end of axis
// dim. dim must be negative (counted from the end): dim >= 0 throws
// std::length_error, dim below -rank libtorch's error.
at::Tensor pad_end(const at::Tensor& x, int32_t amount, int32_t dim);

// The unnormalised real FFT of x taken as float64, zero-padded or cut to n
// along dim: complex128 with n/2 + 1 bins along dim, contiguous.
at::Tensor rfft_double(const at::Tensor& x, int32_t n, int32_t dim);

// The inverse FFT of x (scaled by 1/n) in x's own element type, padded or cut
// to n along dim, contiguous.
at::Tensor ifft_contiguous(const at::Tensor& x, int32_t n, int32_t dim);

// The int64 CPU tensor start, start + step, ... up to but excluding end.
at::Tensor arange_int64(int64_t start, int64_t end, int64_t step);

// x gathered along dim by the rows of perm [R, m], row r for index r of axis
// row_dim: result[.., r, .., j, ..] = x[.., r or 0, .., perm[r][j], ..].
// A negative dim counts from the end; row_dim is taken as given. Either axis
// outside x's rank is refused (c10::IndexError).
at::Tensor take_along_rows(const at::Tensor& x, const at::Tensor& perm, int32_t dim,
                           int32_t row_dim);

// A new axis row_dim of size R whose slice r is x permuted along dim by
// perm row r (gather: element j comes from element perm[r][j]). dim and
// row_dim count axes of x with the new axis inserted.
at::Tensor permute_rows(const at::Tensor& x, const at::Tensor& perm, int32_t dim,
                        int32_t row_dim);

// int64 table [2^K, x's sizes...] of x permuted along dim by every
// composition of the K rows of perms: entry k applies the rows of k's set
// bits, lowest bit first; entry 0 is x. Without keep_identity entry 0 is left
// out. K above 30 is refused with std::invalid_argument.
at::Tensor all_permutation_products(const at::Tensor& x, const at::Tensor& perms, int32_t dim,
                                    bool keep_identity);

}  // namespace tensor_engine
