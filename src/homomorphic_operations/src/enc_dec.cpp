#include "homomorphic_operations/enc_dec.h"

#include <ATen/ATen.h>

#include "context_utils/context.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/ckks.h"
#include "encryption_schemes/pt_shape.h"
#include "encryption_schemes/rbgv.h"
#include "serialization/ciphertexts.pb.h"
#include "serialization/generic.pb.h"
#include "serialization/parse_message.h"
#include "serialization/serialize_message.h"
#include "serialization/tensor_conversion.h"

namespace homomorphic_operations {
namespace {

using encryption_schemes::PtShape;

// A ciphertext loaded from a message that came without a state is decrypted
// under the context's initial state; one that has its own keeps it.
void give_state_if_missing(encryption_schemes::Ciphertext& ct, const context_utils::Context& ctx) {
  if (!ct.state) ct.set_state(ctx.init_state);
}

}  // namespace

std::string enc_impl(const std::string& context, const std::string& key,
                     const std::string& plaintext, bool drop_state,
                     std::optional<int32_t> n_axis_external) {
  // The load order decides which error a caller sees when several inputs are
  // bad: key, then plaintext, then context.
  const at::Tensor sk = serialization::deserialize_tensor(key);
  at::Tensor x = serialization::deserialize_tensor(plaintext);
  const context_utils::Context ctx(context);

  // A CKKS block holds n/2 real values (the other half of the embedding is
  // their mirror image), an RBGV block one value per coefficient.
  const int32_t internal_n = ctx.is_ckks ? ctx.params.n / 2 : ctx.params.n;
  // The shape refuses a given axis outside the plaintext before anything is
  // laid out or sampled.
  const PtShape shape(internal_n, x.sizes().vec(), n_axis_external);

  if (ctx.is_ckks) {
    encryption_schemes::_CKKS scheme;
    encryption_schemes::CKKS_Ciphertext ct =
        scheme.enc(ctx, sk, std::move(x), shape, std::nullopt, /*pack=*/true);
    if (drop_state) ct.reset_state();
    return serialization::serialize_message(ct.to_proto());
  }
  encryption_schemes::_RBGV scheme;
  encryption_schemes::RBGV_Ciphertext ct =
      scheme.enc(ctx, sk, std::move(x), shape, std::nullopt, /*pack=*/true);
  if (drop_state) ct.reset_state();
  return serialization::serialize_message(ct.to_proto());
}

std::string dec_impl(const std::string& context, const std::string& key,
                     const std::string& ciphertext) {
  // Key, then context, then ciphertext: the first bad one decides the error.
  const at::Tensor sk = serialization::deserialize_tensor(key);
  const context_utils::Context ctx(context);

  // The bytes carry no mark of their scheme: they are read as the ciphertext
  // of the scheme the context selects.
  at::Tensor y;
  if (ctx.is_ckks) {
    const auto msg = serialization::parse_message<morvane_proto::CKKS_Ciphertext>(ciphertext);
    encryption_schemes::CKKS_Ciphertext ct;
    ct.from_proto(msg);
    give_state_if_missing(ct, ctx);
    // Decoded with the ciphertext's own scale list, even an empty one.
    y = encryption_schemes::_CKKS().dec(ctx, sk, ct, /*unpack=*/true);
  } else {
    const auto msg = serialization::parse_message<morvane_proto::RBGV_Ciphertext>(ciphertext);
    encryption_schemes::RBGV_Ciphertext ct;
    ct.from_proto(msg);
    give_state_if_missing(ct, ctx);
    encryption_schemes::_RBGV scheme;
    y = scheme.AbstractEncryptionScheme::dec(ctx, sk, ct, /*unpack=*/true);
  }

  morvane_proto::TensorHolder holder;
  serialization::tensor_to_holder(y, &holder);
  return serialization::serialize_message(holder);
}

}  // namespace homomorphic_operations
