#include "encryption_schemes/rbgv.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "context_utils/big_integer.h"
#include "context_utils/context_arith.h"
#include "encryption_schemes/pt_modulus.h"
#include "rbgv_value_split.h"
#include "tensor_engine/mod_arith.h"

namespace encryption_schemes {

using context_utils::BigInteger;
using context_utils::Context;
using context_utils::State;

namespace {

// (-s) mod q_l for every key coefficient s and prime q_l, [1, 1, n, L]: the
// value of remainder(-remainder(s, q_l), q_l). With int64 operands and
// positive primes it is formed directly, without a division for the usual
// coefficients 0 <= s < q_l; anything else takes the tensor library's
// operators, whose promotions and errors then apply.
at::Tensor negated_key_residues(const at::Tensor& q, const at::Tensor& sk, int64_t n) {
  const at::Tensor key = sk.reshape({1, 1, n});
  const bool direct = key.scalar_type() == at::kLong && q.scalar_type() == at::kLong &&
                      q.dim() == 1 && q.numel() > 0 && q.min().item<int64_t>() > 0;
  if (!direct) {
    at::Tensor residues = context_utils::reduce_mod_q_list(q, key).neg_();
    return residues.remainder_(q);
  }
  const at::Tensor primes = q.contiguous();
  const at::Tensor coefficients = key.contiguous();
  const int64_t num_primes = primes.numel();
  at::Tensor out = at::empty({1, 1, n, num_primes}, at::kLong);
  const int64_t* p = primes.data_ptr<int64_t>();
  const int64_t* s = coefficients.data_ptr<int64_t>();
  int64_t* o = out.data_ptr<int64_t>();
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t l = 0; l < num_primes; ++l) {
      const int64_t prime = p[l];
      int64_t r = s[j];
      if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(prime)) {
        r %= prime;
        if (r < 0) r += prime;
      }
      o[j * num_primes + l] = r == 0 ? 0 : prime - r;
    }
  }
  return out;
}

}  // namespace

at::Tensor _RBGV::_enc(const Context& ctx, const State& state, at::Tensor m, const at::Tensor& sk,
                       const at::Tensor& a, const at::Tensor& e) {
  const at::Tensor& q = state.mod_state.active_q_list;
  at::Tensor as = tensor_engine::mod_mul(a, sk, q);
  m = reduce_mod_pt(ctx, m);
  // The caller hands over e: t·e goes into its storage.
  at::Tensor te = tensor_engine::mod_mul(e, ctx.params.pt_mod_state.active_q_list, q,
                                         /*inplace=*/true);
  // m mod t lies below every prime, so each prime receives it unchanged.
  const at::Tensor message = context_utils::crt_ntt_forward(ctx.params.crt_params,
                                                            state.crt_state, m, -2, true);
  te = tensor_engine::mod_add(te, message, q, /*inplace=*/true);
  return tensor_engine::mod_add(as, te, q, /*inplace=*/true);
}

at::Tensor _RBGV::encode(const Context& ctx, at::Tensor x, std::optional<std::vector<double>>) {
  x = reduce_mod_pt(ctx, x);
  return ctx.pt_pack(x);
}

std::pair<at::Tensor, at::Tensor> _RBGV::_dec(const Context& ctx, const at::Tensor& sk,
                                              const Ciphertext& ct, bool) {
  const State st = ct.state.value();
  const auto* rbgv_ct = dynamic_cast<const RBGV_Ciphertext*>(&ct);
  if (rbgv_ct == nullptr) {
    throw std::invalid_argument("RBGV decryption needs an RBGV ciphertext");
  }
  const at::Tensor& q = st.mod_state.active_q_list;
  const BigInteger& big_q = st.mod_state.active_q;

  // (-s) mod q_l in the NTT domain, [1, 1, 1, n, L].
  at::Tensor neg_s = negated_key_residues(q, sk, ctx.params.n);
  neg_s = context_utils::crt_ntt_forward(ctx.params.crt_params, st.crt_state, neg_s, -2, false)
              .unsqueeze(-3);

  // b + a·(-s), formed in the product's storage when the shapes allow.
  at::Tensor w = tensor_engine::mod_mul(ct.a, neg_s, q);
  at::Tensor* into = tensor_engine::broadcast_shape(ct.b, w, q) == w.sizes().vec() ? &w : nullptr;
  w = tensor_engine::mod_add(ct.b, w, q, false, into);
  const at::Tensor residues =
      context_utils::crt_ntt_inverse(ctx.params.crt_params, st.crt_state, w, -2, false);

  const BigInteger half_q = BigInteger::div(big_q, BigInteger::from_int(2));
  const std::vector<BigInteger> values = st.mod_state.crt_reconstruct(residues, big_q);

  const at::IntArrayRef sizes = residues.sizes();
  const std::vector<int64_t> value_shape(sizes.begin(), sizes.end() - 1);
  at::Tensor plain = at::empty(value_shape, at::kLong);
  at::Tensor quotients = at::empty(value_shape, at::kLong);
  if (!values.empty()) {
    // t is used as a signed 32-bit number: its low 32 bits.
    const auto t32 = static_cast<int32_t>(ctx.get_pt_modulus());
    rbgv_detail::split_values_by_pt_modulus(values, big_q, half_q, rbgv_ct->correction_factor,
                                            t32, plain.data_ptr<int64_t>(),
                                            quotients.data_ptr<int64_t>());
  }
  plain = center_mod_pt(ctx, plain);
  return {plain, quotients};
}

at::Tensor _RBGV::decode(const Context& ctx, at::Tensor x, std::optional<std::vector<double>>) {
  x = reduce_mod_pt(ctx, x);
  x = ctx.pt_unpack(x);
  return center_mod_pt(ctx, x);
}

RBGV_Ciphertext _RBGV::enc(const Context& ctx, const at::Tensor& sk, at::Tensor pt,
                           const PtShape& pt_shape, std::optional<State> state, bool pack) {
  if (pack) pt = to_internal_shape(pt, pt_shape);
  pt = encode(ctx, pt, std::nullopt);
  return init_rbgv_ciphertext(ctx, sk, pt, pt_shape, state, std::nullopt, false);
}

RBGV_Ciphertext _RBGV::init_rbgv_ciphertext(const Context& ctx, const at::Tensor& sk,
                                            at::Tensor m, const PtShape& pt_shape,
                                            std::optional<State> state,
                                            std::optional<std::vector<double>>, bool reshape) {
  const Ciphertext ct = init_ciphertext(ctx, sk, m, pt_shape, state, reshape);
  return RBGV_Ciphertext(ct.a, ct.b, ct.pt_shape, ct.state.value(), 1);
}

}  // namespace encryption_schemes
