#pragma once
// Residue steps of CKKS encryption and decryption as single loops over raw
// data, each with the values of the tensor operations it replaces for every
// input. Inputs outside the loop's conditions (element types, shapes, a prime
// that is not positive) go through those operations themselves.

#include <ATen/ATen.h>

namespace encryption_schemes {

// reduce_mod_q_list(q_list, x): x[...] mod q_l, with the sign of q_l, on a
// new last axis.
at::Tensor residues_mod_primes(const at::Tensor& q_list, const at::Tensor& x);

// at::remainder(-reduce_mod_q_list(q_list, x), q_list): the residues of -x.
at::Tensor negated_residues_mod_primes(const at::Tensor& q_list, const at::Tensor& x);

// mod_add(c, mod_mul(a, s, q_list), q_list): c + a·s per prime, s broadcast
// against a and c.
at::Tensor mul_add_mod(const at::Tensor& a, const at::Tensor& s, const at::Tensor& c,
                       const at::Tensor& q_list);

}  // namespace encryption_schemes
