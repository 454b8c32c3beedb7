#pragma once
// Independent checks of gadget-and-CRT keys: the key's NTT form by direct
// evaluation, the builder's gadget from its formula, and the noise of a key,
// b - a·s - (gadget row × key material), taken back to coefficients by direct
// evaluation. Nothing here calls the library's transforms or kernels.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "support/residue_oracle.h"

namespace test_support {

// Polynomials in NTT form, one per prime: poly[j][x] is the residue at NTT
// position x modulo prime j.
using NttPoly = std::vector<std::vector<int64_t>>;

// The NTT form of the coefficient key s ([n] values) under every prime of chain.
NttPoly key_ntt_direct(const std::vector<int64_t>& s, const Chain& chain);

// The active gadget of the builder's contexts: G[d][j] = 2^(g_base_bits d) mod q_j.
std::vector<std::vector<int64_t>> builder_gadget(int g_exp, int g_base_bits,
                                                 const std::vector<int64_t>& primes);

// The noise of a gadget key, indexed [k][i][d][j][x]: for key row k, CRT
// digit i and gadget digit d, the n values of
//   b - a·s - (i == j ? G[d][j]·rows[k][j][x] : 0)  modulo q_j,
// taken back to coefficients by direct evaluation and centred modulo q_j.
struct GadgetNoise {
  int64_t rows = 0, primes = 0, digits = 0, n = 0;
  std::vector<int64_t> values;
  int64_t at(int64_t k, int64_t i, int64_t d, int64_t j, int64_t x) const {
    return values[(((k * primes + i) * digits + d) * primes + j) * n + x];
  }
};

// a and b are [n, K, L, g, L], or [K, n, L, g, L] when rows_first is set.
GadgetNoise gadget_noise(const at::Tensor& a, const at::Tensor& b, const NttPoly& key,
                         const std::vector<NttPoly>& rows,
                         const std::vector<std::vector<int64_t>>& gadget, const Chain& chain,
                         bool rows_first);

}  // namespace test_support
