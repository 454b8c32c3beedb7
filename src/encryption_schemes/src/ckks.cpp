// CKKS encryption and decryption.
#include "encryption_schemes/ckks.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "context_utils/big_integer.h"
#include "context_utils/context_arith.h"
#include "tensor_engine/mod_arith.h"

namespace encryption_schemes {

using context_utils::BigInteger;
using context_utils::Context;
using context_utils::State;

namespace {

// The magnitude limbs read from the top, acc = fma(acc, 2^64, limb) each
// step: a double rounding for values of three limbs or more, kept as it is
// because clients compare decrypted values bit for bit.
double limbs_to_double(const std::vector<uint64_t>& limbs, bool negative) {
  double acc = 0.0;
  for (size_t i = limbs.size(); i-- > 0;) {
    acc = std::fma(acc, 0x1p64, static_cast<double>(limbs[i]));
  }
  return negative ? -acc : acc;
}

}  // namespace

at::Tensor _CKKS::_enc(const Context& ctx, const State& state, at::Tensor m, const at::Tensor& sk,
                       const at::Tensor& a, const at::Tensor& e) {
  const at::Tensor& q = state.mod_state.active_q_list;
  at::Tensor as = tensor_engine::mod_mul(a, sk, q);
  m = context_utils::reduce_mod_q_list(q, m.to(at::kLong));
  m = context_utils::crt_ntt_forward(ctx.params.crt_params, state.crt_state, m, -2, false);
  // e + m, then a·s + (e + m); the sums are formed in our own tensors.
  m = tensor_engine::mod_add(m, e, q, true);
  return tensor_engine::mod_add(as, m, q, true);
}

std::pair<at::Tensor, at::Tensor> _CKKS::_dec(const Context& ctx, const at::Tensor& sk,
                                              const Ciphertext& ct, bool) {
  const State& state = ct.state.value();
  const at::Tensor& q = state.mod_state.active_q_list;
  const BigInteger& big_q = state.mod_state.active_q;

  // (-s) mod q_i in the NTT domain, broadcast against a and b.
  at::Tensor s = context_utils::reduce_mod_q_list(q, sk.unsqueeze(-2).unsqueeze(-2));
  s = at::remainder(-s, q);
  s = context_utils::crt_ntt_forward(ctx.params.crt_params, state.crt_state, s, -2, false)
          .unsqueeze(-3);

  at::Tensor t = tensor_engine::mod_mul(ct.a, s, q);
  t = tensor_engine::mod_add(t, ct.b, q, true);  // b + a·(-s)
  at::Tensor r = context_utils::crt_ntt_inverse(ctx.params.crt_params, state.crt_state, t, -2,
                                                false);

  const BigInteger half = BigInteger::div(big_q, BigInteger::from_int(2));
  const std::vector<BigInteger> values = state.mod_state.crt_reconstruct(r, big_q);

  std::vector<int64_t> out_shape = r.sizes().vec();
  out_shape.pop_back();
  at::Tensor out = at::empty(out_shape, at::TensorOptions(at::kDouble));
  double* out_data = out.data_ptr<double>();
  {
    // The values are converted one after another on this thread.
    at::internal::ThreadIdGuard thread_id(0);
    for (size_t i = 0; i < values.size(); ++i) {
      const BigInteger& v = values[i];
      // Strictly above floor(Q/2) is negative: v - Q, of magnitude Q - v.
      if (BigInteger::compare(v, half) > 0) {
        out_data[i] = limbs_to_double(BigInteger::sub_magnitude(big_q, v).limbs, true);
      } else {
        out_data[i] = limbs_to_double(v.limbs, false);
      }
    }
  }
  return {out, at::empty({0}, at::TensorOptions(at::kLong))};
}

at::Tensor _CKKS::dec(const Context& ctx, const at::Tensor& sk, Ciphertext& ct, bool unpack) {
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
