#pragma once
// The RBGV scheme: exact arithmetic modulo the plaintext modulus t. Encoding
// reduces modulo t and packs slots into coefficients, encryption adds t times
// the error, decryption reconstructs each coefficient, centres it, applies the
// ciphertext's correction factor and reduces it modulo t.

#include <ATen/ATen.h>

#include <optional>
#include <utility>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/pt_shape.h"
#include "encryption_schemes/scheme.h"

namespace encryption_schemes {

class _RBGV : public AbstractCiphertextInitializer {
 public:
  // b = a·sk + t·e + NTT(m mod t) modulo each active prime of `state`, every
  // residue in [0, q_l). m is the encoded plaintext [..., n] (reduced modulo t
  // in place), sk the key in NTT form [n, L], a and e [..., n, L]; t·e is
  // formed in e's storage.
  at::Tensor _enc(const context_utils::Context& ctx, const context_utils::State& state,
                  at::Tensor m, const at::Tensor& sk, const at::Tensor& a,
                  const at::Tensor& e) override;

  // x modulo t (in x's storage), then packed from slots into coefficients
  // along the last axis. pt_scale is ignored. A non-int64 x fails in the
  // tensor library.
  at::Tensor encode(const context_utils::Context& ctx, at::Tensor x,
                    std::optional<std::vector<double>> pt_scale) override;

  // (P, D), int64 of ct.a's shape without its last axis: P the coefficients
  // of b - a·s centred modulo Q, times the correction factor, modulo t and
  // centred; D the multiples of t removed (taken modulo 2^64 when they do not
  // fit). sk is the coefficient-form key [n]; unpack is not used. Throws
  // std::bad_optional_access when ct has no state, then
  // std::invalid_argument when ct is not an RBGV_Ciphertext, before any work;
  // a zero plaintext modulus (its low 32 bits) or a non-positive active
  // modulus raises std::invalid_argument once there is a value to reduce.
  std::pair<at::Tensor, at::Tensor> _dec(const context_utils::Context& ctx,
                                         const at::Tensor& sk, const Ciphertext& ct,
                                         bool unpack) override;

  // x modulo t (in x's storage), unpacked from coefficients into slots, then
  // centred into (-t/2, t/2]. pt_scale is ignored.
  at::Tensor decode(const context_utils::Context& ctx, at::Tensor x,
                    std::optional<std::vector<double>> pt_scale) override;

  // Encrypts the plaintext pt (int64; in the external shape of pt_shape when
  // `pack` is true, else already in its internal layout) under the NTT-form
  // key sk and a copy of `state`, else the context's initial state.
  RBGV_Ciphertext enc(const context_utils::Context& ctx, const at::Tensor& sk, at::Tensor pt,
                      const PtShape& pt_shape, std::optional<context_utils::State> state,
                      bool pack);

  // The common encryption step through this object's own sample_randomness
  // and _enc, wrapped as an RBGV_Ciphertext with correction factor 1.
  // pt_scale is ignored.
  RBGV_Ciphertext init_rbgv_ciphertext(const context_utils::Context& ctx, const at::Tensor& sk,
                                       at::Tensor m, const PtShape& pt_shape,
                                       std::optional<context_utils::State> state,
                                       std::optional<std::vector<double>> pt_scale,
                                       bool reshape);
};

}  // namespace encryption_schemes
