#pragma once
// Forward and inverse negacyclic NTT of int64 residue tensors, one transform
// per prime of the last axis, along a chosen axis of length n.
//
// Residues are canonical in [0, q_l) for the prime q_l of their column on the
// last axis; both transforms accept inputs in [-q_l, q_l) and return canonical
// residues. The forward gathers its butterfly output through `perm`, the
// inverse gathers its input through the same `perm`, so the inverse undoes the
// forward when `perm` is its own inverse and the tables hold psi^brv(k),
// psi^-brv(k) and n^-1 for a primitive 2n-th root psi (q_l < 2^62).

#include <ATen/ATen.h>

#include <cstdint>
#include <tuple>

namespace tensor_engine {

// Views of x and of the working tensor out (when defined) as [B, n, X, L]
// around the transform axis: B the axes before it, X those between it and the
// last axis. Returns the views and the axis as it reads afterwards (-3, or -1
// when the last axis was named, whose two-axis view the transforms refuse).
// Refuses an axis outside [-x.dim(), x.dim()).
std::tuple<at::Tensor, int, at::Tensor> reshape_for_transform_axis(at::Tensor x, int axis,
                                                                   at::Tensor out);

// Forward transform of x along axis for every prime of q_list, with the
// twiddles psi_arr[l][1..n-1], followed by the gather through perm. With
// inplace set and x already of the broadcast shape, x's own storage holds the
// lifted butterfly output afterwards (unpermuted) and the gathered result is
// a new tensor. Refuses, before reading a table or writing anything: element
// types other than int64, an axis of length other than n, n not a power of
// two, a prime list whose length is not the last axis of the result, a last
// axis of x other than 1 or L, an empty x, tables with fewer than L rows or n
// columns, a perm of other than n entries or with an entry outside [-n, n), a
// working tensor with overlapping elements (c10::Error); a zero prime
// (std::invalid_argument).
at::Tensor ntt_forward_tables(int64_t n, const at::Tensor& perm, const at::Tensor& q_list,
                              const at::Tensor& psi_arr, at::Tensor x, int axis, bool inplace);

// Inverse transform: gather through perm, butterflies with psi_inv_arr, then
// the product with n_inv_list[l]. Always works in x's storage when x has the
// broadcast shape; the result then shares it. Refuses what the forward
// refuses, and an n_inv_list of other than L entries.
at::Tensor ntt_inverse_tables(int64_t n, const at::Tensor& perm, const at::Tensor& q_list,
                              const at::Tensor& psi_inv_arr, const at::Tensor& n_inv_list,
                              at::Tensor x, int axis);

// The transforms over the context records (a CrtParams and a CrtState): they
// read params.n, params.perm, the prime list of state.mod_state and the tables.
template <typename CrtParamsT, typename CrtStateT>
at::Tensor ntt_forward(const CrtParamsT& params, const CrtStateT& state, at::Tensor x, int axis,
                       bool inplace) {
  return ntt_forward_tables(params.n, params.perm, state.mod_state.active_q_list,
                            state.active_psi_arr, std::move(x), axis, inplace);
}

template <typename CrtParamsT, typename CrtStateT>
at::Tensor ntt_inverse(const CrtParamsT& params, const CrtStateT& state, at::Tensor x, int axis) {
  return ntt_inverse_tables(params.n, params.perm, state.mod_state.active_q_list,
                            state.active_psi_inv_arr, state.active_n_inv_list, std::move(x),
                            axis);
}

}  // namespace tensor_engine
