#pragma once
// CKKS: real values multiplied by the plaintext scales, laid into the n
// coefficients of a polynomial through the canonical embedding, encrypted as
// b = a·s + e + m in the NTT domain modulo each active prime.
//
// Scale lists: an absent list means [(double) pt_scale] of the context; a
// present list is used as it is, an empty one meaning no scaling at all.

#include <ATen/ATen.h>

#include <optional>
#include <utility>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/pt_shape.h"
#include "encryption_schemes/scheme.h"

namespace encryption_schemes {

class _CKKS : public AbstractCiphertextInitializer {
 public:
  // b = a·sk + e + NTT(m mod q_i), fully reduced into [0, q_i); a, e and sk
  // are NTT-domain residues in [0, q_i), m holds integer coefficients on its
  // last axis of n.
  at::Tensor _enc(const context_utils::Context& ctx, const context_utils::State& state,
                  at::Tensor m, const at::Tensor& sk, const at::Tensor& a,
                  const at::Tensor& e) override;

  // Slots [..., n/2] to int64 coefficients [..., n]: x times each scale (in
  // x's own floating type; integer and boolean input becomes float32), then
  // coefficient j = round-half-even(Re(e^(iπj/n)·c_j)), c the inverse DFT of
  // the slots followed by their mirror image. Refuses a last axis other than
  // n/2 and a coefficient that is not finite or lies outside the int64 range
  // (std::invalid_argument).
  at::Tensor encode(const context_utils::Context& ctx, at::Tensor x,
                    std::optional<std::vector<double>> pt_scale) override;

  // Values (float64, one per coefficient, the centred value of b + a·(-sk)
  // in (-Q/2, Q/2]) and an empty int64 tensor, under ct's own state; sk is
  // the coefficient form [n]. Throws std::bad_optional_access when ct has no
  // state, std::invalid_argument for a non-positive active modulus.
  std::pair<at::Tensor, at::Tensor> _dec(const context_utils::Context& ctx, const at::Tensor& sk,
                                         const Ciphertext& ct, bool unpack) override;

  // Coefficients [..., n] to slots [..., n/2] (float64): x divided by each
  // scale, then the real parts of the odd bins of its real DFT of length 2n.
  at::Tensor decode(const context_utils::Context& ctx, at::Tensor x,
                    std::optional<std::vector<double>> pt_scale) override;

  // _dec, then decode with ct's own scale list (even when empty), then the
  // external shape when `unpack` is true. ct must be a CKKS_Ciphertext
  // (std::invalid_argument otherwise).
  at::Tensor dec(const context_utils::Context& ctx, const at::Tensor& sk, Ciphertext& ct,
                 bool unpack) override;

  // Encrypts the plaintext pt (in its external shape when `pack` is true,
  // else already in the internal layout) under the NTT-form key sk; the
  // ciphertext carries [(double) pt_scale] and a copy of the state used.
  CKKS_Ciphertext enc(const context_utils::Context& ctx, const at::Tensor& sk, at::Tensor pt,
                      const PtShape& shape, std::optional<context_utils::State> state, bool pack);

  // The common encryption step of the encoded m, wrapped into a
  // CKKS_Ciphertext carrying `pt_scale` (absent: [(double) pt_scale]).
  CKKS_Ciphertext init_ckks_ciphertext(const context_utils::Context& ctx, const at::Tensor& sk,
                                       at::Tensor m, const PtShape& shape,
                                       std::optional<context_utils::State> state,
                                       std::optional<std::vector<double>> pt_scale,
                                       bool reshape);
};

// The scales to apply: the given list when present (possibly empty), else
// the context's pt_scale as the only entry.
std::vector<double> ckks_scale_list(const context_utils::Context& ctx,
                                    const std::optional<std::vector<double>>& pt_scale);

}  // namespace encryption_schemes
