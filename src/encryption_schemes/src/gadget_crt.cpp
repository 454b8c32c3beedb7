#include "encryption_schemes/gadget_crt.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor_engine/mod_arith.h"

namespace encryption_schemes {

using at::indexing::Ellipsis;
using at::indexing::Slice;
using context_utils::Context;
using context_utils::State;
using tensor_engine::mod_add;
using tensor_engine::mod_mul;

std::pair<at::Tensor, at::Tensor> _EncryptionScheme_G_CRT::sample_randomness(
    const Context& ctx, const PtShape& shape, std::optional<State> state) {
  const State st = state ? *state : ctx.init_state;
  // The randomness has g digits, the gadget its own first extent; the two
  // meet in one modular sum, which only equal extents or an extent of 1 pass.
  // A context where they cannot meet is refused here, before g digits of
  // randomness are drawn for nothing (g is any int32 the bytes carry).
  const int64_t digits = ctx.params.pt_g_params.g_exp;
  const at::Tensor& gadget = ctx.params.g_params.g_vec;
  const int64_t gadget_digits = gadget.dim() > 0 ? gadget.size(0) : 1;
  if (digits != gadget_digits && digits != 1 && gadget_digits != 1) {
    throw std::runtime_error("The g_exp of pt_g_params (" + std::to_string(digits) +
                             ") does not match the first extent of the g_vec of g_params (" +
                             std::to_string(gadget_digits) + ")");
  }
  const std::vector<int64_t> extra_dims = {static_cast<int64_t>(st.mod_state.active_len_q_list),
                                           static_cast<int64_t>(ctx.params.pt_g_params.g_exp)};
  // The error is transformed along the coefficient axis, four from the end
  // once the CRT-digit, gadget-digit and prime axes follow it.
  auto [a, e] = AbstractEncryptionScheme::_sample_randomness(ctx, st, shape, extra_dims, -4);
  // [K, 1, 1, n, L, g, L] -> [1, 1, n, K, L, g, L] -> [n, K, L, g, L]: the key
  // rows go behind the coefficients, block 0 and suffix 0 remain.
  a = a.movedim(0, -4).index({0, 0});
  e = e.movedim(0, -4).index({0, 0});
  return {a, e};
}

at::Tensor _EncryptionScheme_G_CRT::_enc(const Context& ctx, const State& state, at::Tensor m,
                                         const at::Tensor& sk, const at::Tensor& a,
                                         const at::Tensor& e) {
  const at::Tensor& q = state.mod_state.active_q_list;

  // a·s with the key [n, L] spread over the key-row, CRT-digit and gadget-digit axes.
  const at::Tensor key = sk.unsqueeze(-2).unsqueeze(-2).unsqueeze(-2);  // [n, 1, 1, 1, L]
  const at::Tensor as = mod_mul(a, key, q);

  // The gadget matrix B[i, d, j] = G[d, j] on the diagonal i = j, else 0. The
  // selection rebinds its own handle; the context's gadget vector is not written.
  const int64_t num_primes = state.mod_state.active_len_q_list;
  const at::Tensor identity =
      at::eye(num_primes, at::TensorOptions(at::kLong)).unsqueeze(1);  // [L, 1, L]
  at::Tensor gadget = ctx.params.g_params.g_vec;
  state.mod_state.select_active(gadget);                            // [g, L]
  const at::Tensor gadget_matrix = identity * gadget.unsqueeze(0);  // [L, g, L]

  // [K, n, L] -> [n, K, 1, 1, L], against B: [n, K, L, g, L].
  m = m.movedim(0, 1).unsqueeze(-2).unsqueeze(-2);
  at::Tensor b = mod_mul(gadget_matrix, m, q);
  // b is a fresh tensor of the full shape, so both sums can land in it; each
  // adds operands in [0, q_j) and leaves b fully reduced.
  b = mod_add(b, e, q, /*inplace=*/true);
  return mod_add(b, as, q, /*inplace=*/true);
}

std::unique_ptr<Ciphertext> _EncryptionScheme_G_CRT::get_ct_slice(const Ciphertext& ct,
                                                                  const Slice s) {
  std::unique_ptr<Ciphertext> sliced = ct.index({Ellipsis, s});
  return sliced->index({Ellipsis, s, Slice(), Slice(), Slice()});
}

std::pair<at::Tensor, at::Tensor> _CKKS_G_CRT::sample_randomness(const Context& ctx,
                                                                 const PtShape& shape,
                                                                 std::optional<State> state) {
  return _EncryptionScheme_G_CRT::sample_randomness(ctx, shape, state);
}

at::Tensor _CKKS_G_CRT::_enc(const Context& ctx, const State& state, at::Tensor m,
                             const at::Tensor& sk, const at::Tensor& a, const at::Tensor& e) {
  return _EncryptionScheme_G_CRT::_enc(ctx, state, m, sk, a, e);
}

std::pair<at::Tensor, at::Tensor> _RBGV_G_CRT::sample_randomness(const Context& ctx,
                                                                 const PtShape& shape,
                                                                 std::optional<State> state) {
  return _EncryptionScheme_G_CRT::sample_randomness(ctx, shape, state);
}

at::Tensor _RBGV_G_CRT::_enc(const Context& ctx, const State& state, at::Tensor m,
                             const at::Tensor& sk, const at::Tensor& a, const at::Tensor& e) {
  // t·e first, in e's storage: the caller does not read e afterwards.
  const at::Tensor& t = ctx.params.pt_mod_state.active_q_list;
  const at::Tensor te = mod_mul(e, t, state.mod_state.active_q_list, /*inplace=*/true);
  return _EncryptionScheme_G_CRT::_enc(ctx, state, m, sk, a, te);
}

}  // namespace encryption_schemes
