// CKKS encryption and decryption.
#include "encryption_schemes/ckks.h"

#include <stdexcept>

#include "context_utils/context_arith.h"
#include "encryption_schemes/ckks_residues.h"
#include "encryption_schemes/crt_centred_doubles.h"
#include "tensor_engine/mod_arith.h"

namespace encryption_schemes {

using context_utils::Context;
using context_utils::State;

// Reduces m to residues modulo each active prime, takes them into the NTT domain where e already
// lies, and forms a·sk + (e + m) modulo each q_l.
at::Tensor _CKKS::_enc(const Context& ctx, const State& state, at::Tensor m, const at::Tensor& sk,
                       const at::Tensor& a, const at::Tensor& e) {
  const at::Tensor& q = state.mod_state.active_q_list;
  m = residues_mod_primes(q, m.to(at::kLong));
  // The forward NTT runs along axis -2, the coefficient axis of the [..., n, L] residues.
  m = context_utils::crt_ntt_forward(ctx.params.crt_params, state.crt_state, m, -2, false);
  // e + m, then a·s + (e + m), formed in our own tensors.
  m = tensor_engine::mod_add(m, e, q, true);
  return mul_add_mod(a, sk, m, q);
}

// Forms b - a·s in the NTT domain, inverts the NTT, then rebuilds each coefficient modulo Q and
// centres it as a double. The second tensor is always empty, and a ciphertext without a state
// throws std::bad_optional_access.
std::pair<at::Tensor, at::Tensor> _CKKS::_dec(const Context& ctx, const at::Tensor& sk,
                                              const Ciphertext& ct, bool) {
  const State& state = ct.state.value();
  const at::Tensor& q = state.mod_state.active_q_list;

  // (-s) mod q_i in the NTT domain, broadcast against a and b.
  at::Tensor s = negated_residues_mod_primes(q, sk.unsqueeze(-2).unsqueeze(-2));
  // Adding leading axes of length 1 lets mul_add_mod's own loop accept s, since it allows any
  // number of them.
  s = context_utils::crt_ntt_forward(ctx.params.crt_params, state.crt_state, s, -2, false)
          .unsqueeze(-3);

  at::Tensor t = mul_add_mod(ct.a, s, ct.b, q);  // b + a·(-s)
  at::Tensor r = context_utils::crt_ntt_inverse(ctx.params.crt_params, state.crt_state, t, -2,
                                                false);
  // Centring maps a value above floor(Q/2) to v - Q; for example, with Q = 97, v = 90 becomes -7.
  return {crt_centred_doubles(state.mod_state, r), at::empty({0}, at::TensorOptions(at::kLong))};
}

at::Tensor _CKKS::dec(const Context& ctx, const at::Tensor& sk, Ciphertext& ct, bool unpack) {
  // The type is checked before any work, because only a CKKS ciphertext carries the scales that
  // decode divides by.
  auto* ckks_ct = dynamic_cast<CKKS_Ciphertext*>(&ct);
  if (ckks_ct == nullptr) {
    throw std::invalid_argument("CKKS decryption needs a CKKS ciphertext");
  }
  at::Tensor x = dec_raw(ctx, sk, ct, false);
  const std::vector<double> scales = ckks_ct->pt_scale;
  x = decode(ctx, x, scales);
  if (unpack) x = to_external_shape(x, ct.pt_shape);
  return x;
}

CKKS_Ciphertext _CKKS::enc(const Context& ctx, const at::Tensor& sk, at::Tensor pt,
                           const PtShape& shape, std::optional<State> state, bool pack) {
  if (pack) pt = to_internal_shape(pt, shape);
  // Encoding without a scale list uses the context's pt_scale. init_ckks_ciphertext records that
  // same single scale, so dec later divides by exactly what was multiplied.
  at::Tensor m = encode(ctx, pt, std::nullopt);
  return init_ckks_ciphertext(ctx, sk, m, shape, std::move(state), std::nullopt, false);
}

CKKS_Ciphertext _CKKS::init_ckks_ciphertext(const Context& ctx, const at::Tensor& sk,
                                            at::Tensor m, const PtShape& shape,
                                            std::optional<State> state,
                                            std::optional<std::vector<double>> pt_scale,
                                            bool reshape) {
  Ciphertext ct = init_ciphertext(ctx, sk, m, shape, std::move(state), reshape);
  std::vector<double> scales = ckks_scale_list(ctx, pt_scale);
  return CKKS_Ciphertext(ct.a, ct.b, ct.pt_shape, ct.state.value(), std::move(scales));
}

}  // namespace encryption_schemes
