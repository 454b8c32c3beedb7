#pragma once
// Key generation: a binary secret key in its two forms and the auxiliary keys
// a computation description asks for. Each auxiliary key is a gadget-and-CRT
// encryption, under the NTT-form key s_ntt [n, L], of key material made from
// s_ntt: its n positions permuted by the base permutation rows (BASE_KEY), by
// every composition of those rows (FULL_KEY), s_ntt itself (IDENTITY_KEY), or
// s_ntt with its element-wise square (SQUARE_KEY).

#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/ciphertext.h"
#include "serialization/key_aux.pb.h"

namespace homomorphic_operations {

// The three byte strings of generate_key, in its order.
struct GenerateKeyResult {
  std::string sk_ntt;    // TensorHolder, int64 [n, L]
  std::string sk;        // TensorHolder, int64 [n] of 0 and 1
  std::string aux_keys;  // CKKS_AuxKey or RBGV_AuxKey
};

// Loads the context (`context`), samples the secret key, loads the description
// (`hom_op`, a QueryClientSequentialHomOp) and makes one auxiliary key per entry
// of its key_types, in order; a repeated type is made again and the last one
// is kept. Each key writes one sampling line to standard output. A value
// outside the four key types throws std::invalid_argument("Invalid key type")
// when the loop reaches it, after the earlier keys were made.
GenerateKeyResult generate_key_impl(const std::string& hom_op, const std::string& context);

// The auxiliary keys of one CKKS call; members of types not requested stay
// default-constructed and are never written out.
struct CKKS_AuxKeys {
  encryption_schemes::CKKS_Ciphertext base_key;
  encryption_schemes::CKKS_Ciphertext full_key;
  encryption_schemes::CKKS_Ciphertext identity_key;
  encryption_schemes::CKKS_Ciphertext square_key;
  std::vector<int> key_types;  // as requested: in order, repeats kept

  // Fills the target (or a message of its own) with one field per listed
  // type, each written once from its member, and returns a copy of the
  // message. A listed value outside the four throws
  // std::invalid_argument("Invalid key type"). Leaves the members' tensors
  // contiguous.
  morvane_proto::CKKS_AuxKey to_proto(
      std::optional<morvane_proto::CKKS_AuxKey*> out = std::nullopt);
};

// The same for RBGV.
struct RBGV_AuxKeys {
  encryption_schemes::RBGV_Ciphertext base_key;
  encryption_schemes::RBGV_Ciphertext full_key;
  encryption_schemes::RBGV_Ciphertext identity_key;
  encryption_schemes::RBGV_Ciphertext square_key;
  std::vector<int> key_types;

  morvane_proto::RBGV_AuxKey to_proto(
      std::optional<morvane_proto::RBGV_AuxKey*> out = std::nullopt);
};

// The gadget-and-CRT encryption of key material m ([K, n, L], or [n, L] taken
// as one row) under `key`: a and b [n, K, L, g, L], PtShape(n, [K, n], axis 1),
// a copy of the initial state, and the scale list [1.0] on a CKKS context
// (the context's pt_scale on another). The caller's tensors are not changed.
encryption_schemes::CKKS_Ciphertext gen_key_switch_ckks(const context_utils::Context& ctx,
                                                        const at::Tensor& m, const at::Tensor& key);
// BASE_KEY: key permuted by each base permutation row (without row 0 when
// skip_first holds true), with the key-row axis first: [K, n, L, g, L].
// Refuses a table that leaves no row (std::invalid_argument), before any
// randomness is drawn; a table that does not fit the key fails in the tensor
// library.
encryption_schemes::CKKS_Ciphertext gen_base_key_ckks(const context_utils::Context& ctx,
                                                      const at::Tensor& key,
                                                      std::optional<bool> skip_first);
// FULL_KEY: key permuted by all 2^K compositions of those rows, row 0 the key
// itself: [n, 2^K, L, g, L].
encryption_schemes::CKKS_Ciphertext gen_full_key_ckks(const context_utils::Context& ctx,
                                                      const at::Tensor& key,
                                                      std::optional<bool> skip_first);
// SQUARE_KEY: the rows key and key·key mod q_l: [n, 2, L, g, L].
encryption_schemes::CKKS_Ciphertext gen_square_key_ckks(const context_utils::Context& ctx,
                                                        const at::Tensor& key);

// The RBGV twins: the same material and shapes, as RBGV_Ciphertext with
// correction factor 1 and t·e as the noise.
encryption_schemes::RBGV_Ciphertext gen_key_switch_rbgv(const context_utils::Context& ctx,
                                                        const at::Tensor& m, const at::Tensor& key);
encryption_schemes::RBGV_Ciphertext gen_base_key_rbgv(const context_utils::Context& ctx,
                                                      const at::Tensor& key,
                                                      std::optional<bool> skip_first);
encryption_schemes::RBGV_Ciphertext gen_full_key_rbgv(const context_utils::Context& ctx,
                                                      const at::Tensor& key,
                                                      std::optional<bool> skip_first);
encryption_schemes::RBGV_Ciphertext gen_square_key_rbgv(const context_utils::Context& ctx,
                                                        const at::Tensor& key);

}  // namespace homomorphic_operations
