#pragma once
// The in-memory cryptographic context: a plain load of a serialized Context
// message. Every table comes from the message; nothing is derived or checked
// while loading except each tensor's element type and layout. Copies share
// tensor storage (handles are reference counted) and copy big integers.
#include <ATen/ATen.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context_utils/big_integer.h"
#include "serialization/context.pb.h"
#include "serialization/crt_params_and_state.pb.h"
#include "serialization/global_params_and_state.pb.h"
#include "serialization/mod_params_and_state.pb.h"
#include "serialization/slot_permutations.pb.h"

namespace context_utils {

// An active modulus chain of L primes.
struct ModState {
  BigInteger active_q;                                   // the active modulus Q
  int32_t active_len_q_list = 0;                         // L
  at::Tensor active_q_list;                              // int64 [L]
  at::Tensor active_rows;                                // gadget rows kept
  at::Tensor active_cols;                                // column kept per kept row
  std::vector<BigInteger> active_reconstruction_terms;  // one per prime

  // Loads every member; the reconstruction terms are replaced, not merged.
  void from_proto(morvane_proto::ModState msg);
  // Fills *out (or a message of its own) and returns a copy of it. The terms
  // are appended after any the message already holds. Tensor members that are
  // not contiguous are replaced by their contiguous copies.
  morvane_proto::ModState to_proto(std::optional<morvane_proto::ModState*> out = std::nullopt);

  // Rebinds x from a gadget vector [E, rows, cols] to its active entries
  // [E, R]: entry [e][i] is x[e][active_rows[i]][active_cols[i]]. The tensor
  // passed in is not written. Returns x. Index and shape errors are the
  // tensor library's.
  at::Tensor& select_active(at::Tensor& x) const;

  // One integer per row of residues (one residue per prime on the last
  // axis; rows in row-major order of the leading axes), congruent to
  // residue j modulo prime j through the reconstruction terms and reduced
  // into [0, modulus). Residues need not be canonical; entries beyond the
  // terms are ignored. Throws std::invalid_argument when active_q or modulus
  // is not positive, and the tensor library's index error when a row has
  // fewer residues than there are terms.
  std::vector<BigInteger> crt_reconstruct(at::Tensor residues, const BigInteger& modulus) const;
};

// The transform tables of a chain.
struct CrtState {
  ModState mod_state;
  at::Tensor active_psi_arr;      // int64 [L, n], forward roots
  at::Tensor active_psi_inv_arr;  // int64 [L, n], inverse roots
  at::Tensor active_n_inv_list;   // int64 [L], n^-1 mod each prime

  void from_proto(morvane_proto::CrtState msg);
  morvane_proto::CrtState to_proto(std::optional<morvane_proto::CrtState*> out = std::nullopt);
};

// The state a ciphertext is encrypted under.
struct State {
  ModState mod_state;  // modular arithmetic and sampling
  CrtState crt_state;  // transforms

  void from_proto(morvane_proto::State msg);
  morvane_proto::State to_proto(std::optional<morvane_proto::State*> out = std::nullopt);
};

struct GParams {
  int32_t g_exp = 0;
  int32_t g_base_bits = 0;
  at::Tensor g_vec;  // [digits, rows, columns]

  void from_proto(morvane_proto::GParams msg);
};

struct CrtParams {
  int32_t m = 0;
  int32_t n = 0;  // transform length
  int32_t logn = 0;
  at::Tensor perm;  // int64 [n], its own inverse
  at::Tensor perm_pairs;

  void from_proto(morvane_proto::CrtParams msg);
};

struct CrtPermutations {
  at::Tensor new_idxs;  // int64 [R, n], one base permutation per row

  void from_proto(morvane_proto::CrtPermutations msg);
};

struct Params {
  int32_t n = 0;
  int32_t logn = 0;
  int32_t err_std = 0;
  int32_t sk_std = 0;
  int64_t pt_scale = 0;
  GParams g_params;
  GParams pt_g_params;
  CrtParams crt_params;      // ciphertext residues
  CrtParams pt_pack_params;  // RBGV plaintext packing
  ModState pt_mod_state;     // first prime is the plaintext modulus t
  CrtState pt_pack_state;
  at::Tensor n_range;
  CrtPermutations perms_base_crt;
  std::complex<double> xi;

  // The five scalars, then the nine parts in member order; an absent xi is 0.
  void from_proto(morvane_proto::Params msg);
};

struct Context {
  Params params;
  State init_state;
  bool is_ckks = false;

  Context() = default;
  // Loads a whole context from its serialized message. Throws
  // std::invalid_argument("Failed to parse Context") for bytes that do not
  // parse (empty bytes are the all-default context), and the tensor
  // conversion's errors for a tensor field it refuses.
  explicit Context(const std::string& serialized_context);

  // RBGV plaintext slots to coefficients along x's last axis: the inverse
  // transform with the packing tables. Works in x's storage when the packing
  // state has one prime.
  at::Tensor pt_pack(at::Tensor x) const;
  // Coefficients to slots: the forward transform with the packing tables.
  at::Tensor pt_unpack(at::Tensor x) const;
  // The plaintext modulus t: entry 0 of the plaintext modulus state's primes.
  int64_t get_pt_modulus() const;
};

// The base permutation rows of `ctx`: without the first row (a view) when
// `skip_first` holds true, else the table itself.
at::Tensor get_perm_idxs(Context ctx, std::optional<bool> skip_first);

}  // namespace context_utils
