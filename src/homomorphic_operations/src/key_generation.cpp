/*
 * Generates a secret key and the auxiliary keys that a sequential homomorphic operation lists, and
 * returns all three as serialized messages. generate_key_impl parses the context, obtains the
 * sk_ntt and sk pair from gen_sk, and reads the key types from the operation's description. It
 * passes them to make_aux_key_message with the CKKS or RBGV generator set that the context
 * selects. That function fills one key set, records the requested types, and converts it through
 * to_proto, which walks those types through fill_key_message and save_key into the scheme's key
 * message. serialize_result then encodes each message to bytes.
 */
#include "homomorphic_operations/key_generation.h"

#include <stdexcept>
#include <utility>

#include "encryption_schemes/scheme.h"
#include "homomorphic_operations/abstract.h"
#include "serialization/generic.pb.h"
#include "serialization/serialize_message.h"
#include "serialization/tensor_conversion.h"

namespace homomorphic_operations {

using context_utils::Context;

namespace {

[[noreturn]] void invalid_key_type() { throw std::invalid_argument("Invalid key type"); }

// Saves `key` into its field of the key message. An absent field receives a
// fresh message by move, which spares a copy of the key's tensor bytes; a
// present one is filled in place, as the ciphertext's saving operation does.
template <class Ct, class CtMessage>
void save_key(Ct& key, bool field_present, CtMessage* field) {
  if (field_present) {
    key.to_proto(field);
  } else {
    *field = key.to_proto();
  }
}

// One field per listed type, written once from the key the set holds for it
// (the one made last); absent types stay absent.
template <class KeySet, class Message>
void fill_key_message(KeySet& keys, Message& msg) {
  // Marks which type codes have already been written, so a type listed twice, e.g. {BASE_KEY,
  // BASE_KEY}, produces one field.
  bool written[4] = {false, false, false, false};
  for (int type : keys.key_types) {
    // A code outside BASE_KEY to SQUARE_KEY throws at that point; fields written for earlier types
    // stay in the message.
    if (type < morvane_proto::BASE_KEY || type > morvane_proto::SQUARE_KEY) invalid_key_type();
    if (written[type]) continue;
    written[type] = true;
    bool present = false;
    switch (type) {
      case morvane_proto::BASE_KEY:
        present = msg.has_base_key();
        save_key(keys.base_key, present, msg.mutable_base_key());
        break;
      case morvane_proto::FULL_KEY:
        present = msg.has_full_key();
        save_key(keys.full_key, present, msg.mutable_full_key());
        break;
      case morvane_proto::IDENTITY_KEY:
        present = msg.has_identity_key();
        save_key(keys.identity_key, present, msg.mutable_identity_key());
        break;
      // Reached by SQUARE_KEY and by any other code inside the checked range.
      default:
        present = msg.has_square_key();
        save_key(keys.square_key, present, msg.mutable_square_key());
        break;
    }
  }
}

template <class KeySet, class Message>
Message key_set_to_proto(KeySet& keys, std::optional<Message*> out) {
  // With a non-null target the fields go into it and a copy of it is returned; an empty optional
  // or a null pointer fills a local message instead.
  if (out && *out) {
    fill_key_message(keys, **out);
    return **out;
  }
  Message own;
  fill_key_message(keys, own);
  return own;
}

// Static adaptors that give make_aux_key_message one name per key kind over the CKKS generator
// functions.
struct CkksGenerators {
  using KeySet = CKKS_AuxKeys;
  static auto base(const Context& c, const at::Tensor& k, std::optional<bool> skip) {
    return gen_base_key_ckks(c, k, skip);
  }
  static auto full(const Context& c, const at::Tensor& k, std::optional<bool> skip) {
    return gen_full_key_ckks(c, k, skip);
  }
  // The identity key is a key switch from sk_ntt to itself.
  static auto identity(const Context& c, const at::Tensor& k) {
    return gen_key_switch_ckks(c, k, k);
  }
  static auto square(const Context& c, const at::Tensor& k) { return gen_square_key_ckks(c, k); }
};

struct RbgvGenerators {
  using KeySet = RBGV_AuxKeys;
  static auto base(const Context& c, const at::Tensor& k, std::optional<bool> skip) {
    return gen_base_key_rbgv(c, k, skip);
  }
  static auto full(const Context& c, const at::Tensor& k, std::optional<bool> skip) {
    return gen_full_key_rbgv(c, k, skip);
  }
  static auto identity(const Context& c, const at::Tensor& k) {
    return gen_key_switch_rbgv(c, k, k);
  }
  static auto square(const Context& c, const at::Tensor& k) { return gen_square_key_rbgv(c, k); }
};

// Makes the requested keys in order and returns their message; the key set
// (the largest tensors of the call) is gone before the message is serialized.
template <class Generators>
auto make_aux_key_message(const Context& ctx, const at::Tensor& sk_ntt,
                          const std::vector<int32_t>& key_types) {
  typename Generators::KeySet keys;
  // CKKS leaves out the first base row, RBGV keeps every row.
  const std::optional<bool> skip_first = ctx.is_ckks;
  // Generators run in list order. A repeated type is generated again, and the later key replaces
  // the earlier one. An unknown code throws partway through, after the earlier keys were made.
  for (int32_t type : key_types) {
    switch (type) {
      case morvane_proto::BASE_KEY:
        keys.base_key = Generators::base(ctx, sk_ntt, skip_first);
        break;
      case morvane_proto::FULL_KEY:
        keys.full_key = Generators::full(ctx, sk_ntt, skip_first);
        break;
      case morvane_proto::IDENTITY_KEY:
        keys.identity_key = Generators::identity(ctx, sk_ntt);
        break;
      case morvane_proto::SQUARE_KEY:
        keys.square_key = Generators::square(ctx, sk_ntt);
        break;
      default:
        invalid_key_type();
    }
  }
  // The stored list decides which fields to_proto writes.
  keys.key_types.assign(key_types.begin(), key_types.end());
  return keys.to_proto();
}

// Each message is encoded separately, so any one of them can raise serialize_message's size error.
GenerateKeyResult serialize_result(const morvane_proto::TensorHolder& sk_ntt,
                                   const morvane_proto::TensorHolder& sk,
                                   const google::protobuf::MessageLite& aux_keys) {
  GenerateKeyResult result;
  result.sk_ntt = serialization::serialize_message(sk_ntt);
  result.sk = serialization::serialize_message(sk);
  result.aux_keys = serialization::serialize_message(aux_keys);
  return result;
}

}  // namespace

morvane_proto::CKKS_AuxKey CKKS_AuxKeys::to_proto(std::optional<morvane_proto::CKKS_AuxKey*> out) {
  return key_set_to_proto(*this, out);
}

morvane_proto::RBGV_AuxKey RBGV_AuxKeys::to_proto(std::optional<morvane_proto::RBGV_AuxKey*> out) {
  return key_set_to_proto(*this, out);
}

GenerateKeyResult generate_key_impl(const std::string& hom_op, const std::string& context) {
  const Context ctx(context);
  auto [sk_ntt, sk] = encryption_schemes::AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  morvane_proto::TensorHolder sk_ntt_holder;
  morvane_proto::TensorHolder sk_holder;
  serialization::tensor_to_holder(sk_ntt, &sk_ntt_holder);
  serialization::tensor_to_holder(sk, &sk_holder);

  // Parsed only after the secret key exists, so a bad operation description fails after key
  // generation has run.
  const SequentialHomOp description(hom_op);
  if (ctx.is_ckks) {
    return serialize_result(
        sk_ntt_holder, sk_holder,
        make_aux_key_message<CkksGenerators>(ctx, sk_ntt, description.key_types));
  }
  return serialize_result(sk_ntt_holder, sk_holder,
                          make_aux_key_message<RbgvGenerators>(ctx, sk_ntt, description.key_types));
}

}  // namespace homomorphic_operations
