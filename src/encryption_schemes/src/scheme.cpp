#include "encryption_schemes/scheme.h"

#include <iostream>
#include <stdexcept>

#include <c10/util/Exception.h>

#include "context_utils/context_arith.h"
#include "tensor_engine/samplers.h"

namespace encryption_schemes {

using context_utils::Context;
using context_utils::State;

namespace {

// Through std::cout, whose writes reach the C stdout buffer (synchronised with
// stdio), so the flush puts the line on file descriptor 1 at once.
void write_line(const char* text) { std::cout << text << '\n' << std::flush; }

[[noreturn]] void not_implemented() { throw std::logic_error("Not implemented"); }

// The transform that takes sampled values into the NTT domain refuses a
// coefficient count its parameters and root table do not cover; checking that
// before drawing keeps a context that claims a huge n from costing a draw of
// that many values (one libsodium call each for small primes) first.
void check_transform_covers(const Context& ctx, const State& state) {
  const int64_t n = ctx.params.n;
  const at::Tensor& roots = state.crt_state.active_psi_arr;
  TORCH_CHECK(n == ctx.params.crt_params.n, "the context's ", n,
              " coefficients differ from its transform length ", ctx.params.crt_params.n);
  TORCH_CHECK(roots.defined() && roots.dim() == 2 && roots.size(1) >= n,
              "the root table does not cover ", n, " coefficients");
}

}  // namespace

std::pair<at::Tensor, at::Tensor> AbstractEncryptionScheme::sample_randomness(
    const Context& ctx, const PtShape& pt_shape, std::optional<State> state) {
  const State st = state ? *state : ctx.init_state;
  return _sample_randomness(ctx, st, pt_shape, {}, -2);
}

at::Tensor AbstractEncryptionScheme::_enc(const Context&, const State&, at::Tensor,
                                          const at::Tensor&, const at::Tensor&,
                                          const at::Tensor&) {
  write_line("AbstractEncryptionScheme::_enc");
  not_implemented();
}

at::Tensor AbstractEncryptionScheme::encode(const Context&, at::Tensor,
                                            std::optional<std::vector<double>>) {
  not_implemented();
}

std::pair<at::Tensor, at::Tensor> AbstractEncryptionScheme::_dec(const Context&,
                                                                 const at::Tensor&,
                                                                 const Ciphertext&, bool) {
  not_implemented();
}

at::Tensor AbstractEncryptionScheme::decode(const Context&, at::Tensor,
                                            std::optional<std::vector<double>>) {
  not_implemented();
}

at::Tensor AbstractEncryptionScheme::dec(const Context& ctx, const at::Tensor& sk, Ciphertext& ct,
                                         bool unpack) {
  at::Tensor x = _dec(ctx, sk, ct, unpack).first;
  x = decode(ctx, x, std::nullopt);
  if (unpack) x = to_external_shape(x, ct.pt_shape);
  return x;
}

std::unique_ptr<Ciphertext> AbstractEncryptionScheme::get_ct_slice(const Ciphertext& ct,
                                                                   const at::indexing::Slice s) {
  return ct.index({at::indexing::Ellipsis, s});
}

std::pair<at::Tensor, at::Tensor> AbstractEncryptionScheme::_sample_randomness(
    const Context& ctx, const State& state, const PtShape& pt_shape,
    const std::vector<int64_t>& extra_dims, int32_t axis) {
  write_line("AbstractEncryptionScheme::_sample_randomness");

  // A loaded shape may hold anything; the slot entry is rewritten below.
  if (pt_shape.internal_shape.size() < 4) {
    throw std::invalid_argument("Plaintext shape has no internal layout");
  }
  check_transform_covers(ctx, state);
  std::vector<int64_t> shape = pt_shape.internal_shape;
  shape.insert(shape.end(), extra_dims.begin(), extra_dims.end());
  shape[3] = ctx.params.n;  // CKKS's n/2 slots become n coefficients

  at::Tensor e = at::empty(shape, at::TensorOptions(at::kFloat));
  tensor_engine::sample_gaussian(e, 0.0f, static_cast<float>(ctx.params.err_std));
  e = at::round(e).to(at::kLong);  // halves to even
  e = context_utils::crt_ntt_forward(ctx.params.crt_params, state.crt_state, e, axis, true);

  const int32_t num_primes = state.mod_state.active_len_q_list;
  std::vector<int64_t> a_shape = shape;
  a_shape.push_back(num_primes);
  at::Tensor a = at::empty(a_shape, at::TensorOptions(at::kLong));
  // The count is trusted: a count beyond the list fails in its indexing.
  for (int32_t i = 0; i < num_primes; ++i) {
    const int64_t q = state.mod_state.active_q_list.select(0, i).item<int64_t>();
    at::Tensor column = a.select(-1, i);
    if (q <= 2147483647) {
      tensor_engine::sample_uniform_range(column, 0, static_cast<int32_t>(q));
    } else {
      tensor_engine::sample_uniform_mod(column, q);
    }
  }
  return {a, e};
}

std::pair<at::Tensor, at::Tensor> AbstractEncryptionScheme::gen_sk(const Context& ctx,
                                                                   std::optional<State> state) {
  const State st = state ? *state : ctx.init_state;
  check_transform_covers(ctx, st);
  at::Tensor s = at::empty({ctx.params.n}, at::TensorOptions(at::kLong));
  tensor_engine::sample_uniform_range(s, 0, 2);
  // A clone: with one prime the transform would work in s's own storage.
  at::Tensor ntt =
      context_utils::crt_ntt_forward(ctx.params.crt_params, st.crt_state, s.clone(), -2, true);
  return {ntt, s};
}

at::Tensor AbstractEncryptionScheme::dec_raw(const Context& ctx, const at::Tensor& sk,
                                             const Ciphertext& ct, bool unpack) {
  at::Tensor x = _dec(ctx, sk, ct, unpack).first;
  if (unpack) x = to_external_shape(x, ct.pt_shape);
  return x;
}

Ciphertext AbstractCiphertextInitializer::init_ciphertext(const Context& ctx, const at::Tensor& sk,
                                                          at::Tensor m, const PtShape& pt_shape,
                                                          std::optional<State> state,
                                                          bool reshape) {
  const State st = state ? *state : ctx.init_state;
  if (reshape) m = to_internal_shape(m, pt_shape);
  auto [a, e] = sample_randomness(ctx, pt_shape, st);
  at::Tensor b = _enc(ctx, st, m, sk, a, e);
  return Ciphertext(a, b, pt_shape, st);
}

}  // namespace encryption_schemes
