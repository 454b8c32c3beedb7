#pragma once
// Independent residue arithmetic for tests of the schemes: the negacyclic
// transform by direct evaluation, Garner's mixed-radix CRT in 128-bit
// integers, and a decryptor b - a·s built from those two. Nothing here calls
// the library's transforms, kernels or big integers.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "context_utils/context.h"

namespace test_support {

// b^e mod q for q < 2^63.
uint64_t pow_mod(uint64_t base, uint64_t exponent, uint64_t q);

// The primes and their primitive 2n-th roots psi (psi^n = -1 mod q): the
// transform evaluates a polynomial at psi^(2k+1).
struct Chain {
  int64_t n = 0;
  std::vector<int64_t> primes;
  std::vector<int64_t> roots;
};

// The chain of a forward root table [L, n] holding psi^brv(k) and its prime
// list [L]: psi is entry n/2 (brv(1) = n/2). Throws std::invalid_argument
// when an entry's n-th power is not -1.
Chain chain_of(const at::Tensor& q_list, const at::Tensor& psi_arr);

// The chain of a state's transform: its crt_state's primes and root table.
Chain chain_of(const context_utils::State& state);

// X_k = sum_j x_j psi^((2k+1) j) mod q, k = 0 .. n-1; x may be negative.
std::vector<int64_t> ntt_direct(const std::vector<int64_t>& x, uint64_t psi, uint64_t q);
// x_j = n^-1 sum_k X_k psi^(-(2k+1) j) mod q, in [0, q).
std::vector<int64_t> intt_direct(const std::vector<int64_t>& values, uint64_t psi, uint64_t q);

// The integer in [0, Q) congruent to residues[l] modulo primes[l] (Garner).
// Requires Q = the product of the primes below 2^126.
unsigned __int128 crt_garner(const std::vector<int64_t>& residues,
                             const std::vector<int64_t>& primes);
unsigned __int128 product_of(const std::vector<int64_t>& primes);

// v - Q when v > floor(Q/2), else v.
__int128 centre(unsigned __int128 v, unsigned __int128 q);

// Decrypts a, b (int64 [..., n, L], NTT domain) under the coefficient-form
// key s ([n]): w = b - a·S per prime with S the direct transform of s, the
// inverse by direct evaluation, CRT by Garner and the centred lift. Returns
// one value per coefficient in the row-major order of a's leading axes and n.
std::vector<__int128> decrypt_centred(const at::Tensor& a, const at::Tensor& b,
                                      const at::Tensor& s, const Chain& chain);

}  // namespace test_support
