#pragma once
// The gadget-and-CRT variants: they encrypt K rows of key material, each
// multiplied by the gadget matrix that spreads it over every CRT digit (one
// per active prime) and every gadget digit. They only encrypt; key generation
// alone uses them. Ciphertexts hold a and b of shape [n, K, L, g, L]:
// coefficient, key row, CRT digit, gadget digit, prime.

#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <utility>

#include "context_utils/context.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/ckks.h"
#include "encryption_schemes/pt_shape.h"
#include "encryption_schemes/rbgv.h"
#include "encryption_schemes/scheme.h"

namespace encryption_schemes {

// The gadget randomness, encryption and slice; never made by itself.
class _EncryptionScheme_G_CRT : public AbstractEncryptionScheme {
 public:
  // (a, e) of shape [n, K, L, g, L] for a key shape whose internal layout is
  // [K, 1, 1, n] (only block 0 and suffix 0 are kept otherwise): L from the
  // state (else the context's initial state), g the g_exp of pt_g_params.
  // Writes the sampling line once.
  std::pair<at::Tensor, at::Tensor> sample_randomness(
      const context_utils::Context& ctx, const PtShape& shape,
      std::optional<context_utils::State> state) override;

  // b[x, k, i, d, j] = a·s + e + (i == j ? G[d, j]·m[k, x, j] : 0) mod q_j,
  // every residue in [0, q_j). m is the key material [K, n, L], sk the NTT-form
  // key [n, L], a and e [n, K, L, g, L]; G [g, L] is the active gadget taken
  // from g_params.g_vec, whose first axis must have length g. The context is
  // only read. Size mismatches fail in the tensor library.
  at::Tensor _enc(const context_utils::Context& ctx, const context_utils::State& state,
                  at::Tensor m, const at::Tensor& sk, const at::Tensor& a,
                  const at::Tensor& e) override;

  // ct with s applied to the last axis of a and b, then again to the fourth
  // axis from the end; the result has ct's class.
  std::unique_ptr<Ciphertext> get_ct_slice(const Ciphertext& ct,
                                           const at::indexing::Slice s) override;
};

// Encrypts CKKS key material. Its _CKKS part keeps CKKS encoding and
// decryption; sampling and _enc reach the gadget versions from either part.
class _CKKS_G_CRT : public _EncryptionScheme_G_CRT, public _CKKS {
 public:
  // The gadget randomness.
  std::pair<at::Tensor, at::Tensor> sample_randomness(
      const context_utils::Context& ctx, const PtShape& shape,
      std::optional<context_utils::State> state) override;

  // The gadget encryption: b = a·s + e + B·m.
  at::Tensor _enc(const context_utils::Context& ctx, const context_utils::State& state,
                  at::Tensor m, const at::Tensor& sk, const at::Tensor& a,
                  const at::Tensor& e) override;
};

// Encrypts RBGV key material; likewise with the _RBGV part.
class _RBGV_G_CRT : public _EncryptionScheme_G_CRT, public _RBGV {
 public:
  // The gadget randomness.
  std::pair<at::Tensor, at::Tensor> sample_randomness(
      const context_utils::Context& ctx, const PtShape& shape,
      std::optional<context_utils::State> state) override;

  // The gadget encryption with t·e as the noise: b = a·s + t·e + B·m. t·e is
  // formed in e's storage.
  at::Tensor _enc(const context_utils::Context& ctx, const context_utils::State& state,
                  at::Tensor m, const at::Tensor& sk, const at::Tensor& a,
                  const at::Tensor& e) override;
};

}  // namespace encryption_schemes
