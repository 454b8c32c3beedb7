// The auxiliary-key generators: the key material of each key type, encrypted
// with the gadget-and-CRT variant of the context's scheme.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "encryption_schemes/gadget_crt.h"
#include "encryption_schemes/pt_shape.h"
#include "homomorphic_operations/key_generation.h"
#include "tensor_engine/mod_arith.h"
#include "tensor_engine/tensor_helpers.h"

namespace homomorphic_operations {

using context_utils::Context;
using context_utils::State;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::PtShape;
using encryption_schemes::RBGV_Ciphertext;

namespace {

// Key material as rows [K, n, L]: the identity key's [n, L] becomes one row
// (a new tensor handle; the caller's stays as it is).
at::Tensor as_key_rows(const at::Tensor& m) { return m.dim() <= 2 ? m.unsqueeze(0) : m; }

// The plaintext shape of K rows of n coefficients: one block, suffix 1.
PtShape key_shape(const at::Tensor& rows) {
  std::vector<int64_t> external = rows.sizes().vec();
  external.pop_back();
  return PtShape(static_cast<int32_t>(rows.size(1)), external, 1);
}

// Auxiliary keys carry the scale 1.0; only a CKKS context asks for it.
std::optional<std::vector<double>> key_scales(const Context& ctx) {
  if (ctx.is_ckks) return std::vector<double>{1.0};
  return std::nullopt;
}

// A table without rows (or with only the row CKKS leaves out) leaves no key
// rows, which the encryption cannot transform; it is refused before any
// randomness is drawn.
at::Tensor base_key_material(const Context& ctx, const at::Tensor& key,
                             std::optional<bool> skip_first) {
  at::Tensor rows =
      tensor_engine::permute_rows(key, context_utils::get_perm_idxs(ctx, skip_first), -2, 0);
  if (rows.size(0) == 0) {
    throw std::invalid_argument("The base key needs at least one base permutation row");
  }
  return rows;
}

at::Tensor full_key_material(const Context& ctx, const at::Tensor& key,
                             std::optional<bool> skip_first) {
  return tensor_engine::all_permutation_products(key, context_utils::get_perm_idxs(ctx, skip_first),
                                                 -2, /*keep_identity=*/true);
}

at::Tensor square_key_material(const Context& ctx, const at::Tensor& key) {
  const at::Tensor square =
      tensor_engine::mod_mul(key, key, ctx.init_state.mod_state.active_q_list);
  return at::stack({key, square}, 0);
}

// The base key lists its key rows first: [n, K, L, g, L] -> [K, n, L, g, L].
template <class Ct>
Ct with_key_rows_first(Ct ct) {
  ct.a = ct.a.movedim(0, -4);
  ct.b = ct.b.movedim(0, -4);
  return ct;
}

}  // namespace

CKKS_Ciphertext gen_key_switch_ckks(const Context& ctx, const at::Tensor& m,
                                    const at::Tensor& key) {
  const at::Tensor rows = as_key_rows(m);
  const PtShape shape = key_shape(rows);
  encryption_schemes::_CKKS_G_CRT scheme;
  const State state = ctx.init_state;
  // Through the _CKKS part: its common encryption step reaches the gadget
  // sampling and _enc through that part's table.
  encryption_schemes::_CKKS& ckks = scheme;
  return ckks.init_ckks_ciphertext(ctx, key, rows, shape, state, key_scales(ctx),
                                   /*reshape=*/false);
}

RBGV_Ciphertext gen_key_switch_rbgv(const Context& ctx, const at::Tensor& m,
                                    const at::Tensor& key) {
  const at::Tensor rows = as_key_rows(m);
  const PtShape shape = key_shape(rows);
  encryption_schemes::_RBGV_G_CRT scheme;
  const State state = ctx.init_state;
  encryption_schemes::_RBGV& rbgv = scheme;
  return rbgv.init_rbgv_ciphertext(ctx, key, rows, shape, state, key_scales(ctx),
                                   /*reshape=*/false);
}

CKKS_Ciphertext gen_base_key_ckks(const Context& ctx, const at::Tensor& key,
                                  std::optional<bool> skip_first) {
  return with_key_rows_first(
      gen_key_switch_ckks(ctx, base_key_material(ctx, key, skip_first), key));
}

RBGV_Ciphertext gen_base_key_rbgv(const Context& ctx, const at::Tensor& key,
                                  std::optional<bool> skip_first) {
  return with_key_rows_first(
      gen_key_switch_rbgv(ctx, base_key_material(ctx, key, skip_first), key));
}

CKKS_Ciphertext gen_full_key_ckks(const Context& ctx, const at::Tensor& key,
                                  std::optional<bool> skip_first) {
  return gen_key_switch_ckks(ctx, full_key_material(ctx, key, skip_first), key);
}

RBGV_Ciphertext gen_full_key_rbgv(const Context& ctx, const at::Tensor& key,
                                  std::optional<bool> skip_first) {
  return gen_key_switch_rbgv(ctx, full_key_material(ctx, key, skip_first), key);
}

CKKS_Ciphertext gen_square_key_ckks(const Context& ctx, const at::Tensor& key) {
  return gen_key_switch_ckks(ctx, square_key_material(ctx, key), key);
}

RBGV_Ciphertext gen_square_key_rbgv(const Context& ctx, const at::Tensor& key) {
  return gen_key_switch_rbgv(ctx, square_key_material(ctx, key), key);
}

}  // namespace homomorphic_operations
