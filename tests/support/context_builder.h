// Deterministic test contexts: every table a context carries (primes, NTT root
// tables, inverses of n, permutations, gadget vector, CRT terms, plaintext
// packing tables), built from a handful of options with plain 64/128-bit
// arithmetic. It links only the generated schema, so tests of the library can
// use it as an oracle that shares no code with what they test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serialization/context.pb.h"
#include "serialization/generic.pb.h"

namespace test_support {

// What a test context looks like. The defaults give a noise-free CKKS context
// with n = 16 and two primes, one above 2^31 (60 bits) and one below (31 bits).
struct ContextOptions {
  bool is_ckks = true;
  int n = 16;          // coefficients per polynomial: a power of two, 2 .. 2^30
  int num_primes = 2;  // L, the number of active primes
  int err_std = 0;     // standard deviation of the encryption error; 0 means no noise
  int64_t pt_scale = int64_t{1} << 20;  // CKKS plaintext scale
  int g_exp = 2;        // gadget digits g (both gadget parameter sets)
  int g_base_bits = 20; // gadget digit d on prime q is 2^(g_base_bits * d) mod q
  int perm_rows = 3;    // R base permutation rows
  // Plaintext modulus (RBGV; CKKS contexts carry the same tables unread): a
  // prime with t = 1 mod 2n, t < 2^31 and t <= every active prime.
  int64_t t = 65537;
  // Bit size b of each prime (the prime is below 2^b); empty means
  // default_prime_bits(num_primes). Sizes from log2(2n) + 1 to 62.
  std::vector<int> prime_bits = {};
};

// 60, 31, 60, 31, ...: every context of two or more primes has primes on both
// sides of 2^31.
std::vector<int> default_prime_bits(int num_primes);

// For each bit size b in order, the largest prime q = 1 (mod 2n) below 2^b not
// already taken. Throws std::invalid_argument when a size has no such prime.
std::vector<int64_t> choose_primes(int n, const std::vector<int>& prime_bits);

// The context for these options. Throws std::invalid_argument for options that
// make no valid context (n not a power of two, a bad t, no prime of a size...).
// Primes, roots, tables:
//   init_state.mod_state and init_state.crt_state.mod_state: the same L primes,
//     Q = their product, the CRT terms (Q/q_j)((Q/q_j)^-1 mod q_j), rows and
//     columns 0 .. L-1 of the gadget;
//   crt_state tables: psi[l][k] = psi_l^brv(k), psi_inv[l][k] = psi_l^-brv(k),
//     n_inv[l] = n^-1, psi_l the first x^((q-1)/2n), x = 2, 3, ..., whose n-th
//     power is -1;
//   crt_params and pt_pack_params: m = 2n, perm = bit reversal over log2 n bits,
//     perm_pairs = the pairs (k, brv(k)) with k < brv(k), shape [pairs, 2];
//   pt_mod_state and pt_pack_state: the same for the single prime t;
//   g_params.g_vec [g, L, L]: entry [d][j][j] = 2^(g_base_bits d) mod q_j, 0 off
//     the diagonal; pt_g_params: the same g, g_vec [g, 1, 1] modulo t;
//   perms_base_crt.new_idxs [R, n]: row r maps k to ((g_r (2k+1) mod 2n) - 1)/2
//     with g_0 = 2n - 1 (conjugation) and g_r = 5^(2^(r-1)) mod 2n;
//   n_range = 0 .. n-1, sk_std = 1, xi = exp(i pi / n).
morvane_proto::Context build_context(const ContextOptions& options);

// build_context(options), serialized.
std::string build_context_bytes(const ContextOptions& options);

// A contiguous int64 TensorHolder: the given sizes, row-major strides and the
// values as little-endian bytes. Throws std::invalid_argument when the number
// of values is not the product of the sizes.
morvane_proto::TensorHolder int64_holder(const std::vector<int64_t>& values,
                                         const std::vector<int64_t>& sizes);

}  // namespace test_support
