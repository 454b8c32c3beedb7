// The auxiliary-key generators and key sets on their own: the generators only
// read the context and the key; a key set writes each listed key once, from
// its member, into a fresh message or a given one.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/scheme.h"
#include "homomorphic_operations/key_generation.h"
#include "key_fixtures.h"
#include "serialization/tensor_conversion.h"
#include "support/stdout_capture.h"

namespace {

using namespace key_fixtures;
using google::protobuf::util::MessageDifferencer;
using homomorphic_operations::CKKS_AuxKeys;
using homomorphic_operations::RBGV_AuxKeys;
using test_support::StdoutCapture;

// The generators only read the context and the key: the key stays [n, L]
// (the identity key's material is a new one-row tensor), and the tables keep
// their values.
TEST(AuxKeyGenerators, LeaveTheContextAndTheKeyAsTheyWere) {
  for (bool is_ckks : {true, false}) {
    const context_utils::Context ctx(test_support::build_context_bytes(options_for(is_ckks)));
    const at::Tensor key =
        encryption_schemes::AbstractEncryptionScheme::gen_sk(ctx, std::nullopt).first;
    const at::Tensor key_before = key.clone();
    const at::Tensor perms_before = ctx.params.perms_base_crt.new_idxs.clone();
    const at::Tensor g_vec_before = ctx.params.g_params.g_vec.clone();
    const at::Tensor q_before = ctx.init_state.mod_state.active_q_list.clone();
    StdoutCapture capture;
    if (is_ckks) {
      homomorphic_operations::gen_key_switch_ckks(ctx, key, key);
      homomorphic_operations::gen_base_key_ckks(ctx, key, true);
      homomorphic_operations::gen_full_key_ckks(ctx, key, true);
      homomorphic_operations::gen_square_key_ckks(ctx, key);
    } else {
      homomorphic_operations::gen_key_switch_rbgv(ctx, key, key);
      homomorphic_operations::gen_base_key_rbgv(ctx, key, false);
      homomorphic_operations::gen_full_key_rbgv(ctx, key, false);
      homomorphic_operations::gen_square_key_rbgv(ctx, key);
    }
    EXPECT_EQ(capture.finish(), lines(4));
    EXPECT_TRUE(at::equal(key, key_before));
    EXPECT_TRUE(at::equal(ctx.params.perms_base_crt.new_idxs, perms_before));
    EXPECT_TRUE(at::equal(ctx.params.g_params.g_vec, g_vec_before));
    EXPECT_TRUE(at::equal(ctx.init_state.mod_state.active_q_list, q_before));
  }
}

// A key whose tensors hold `tag`, so that the message shows which key was written.
template <class Ct, class... Extra>
Ct tagged_key(int64_t tag, Extra... extra) {
  const at::Tensor a = at::full({2, 1, 1, 1, 1}, tag, at::kLong);
  static const context_utils::Context ctx(test_support::build_context_bytes(options_for(true)));
  return Ct(a, a + 1, encryption_schemes::PtShape(2, {1, 2}, 1), ctx.init_state, extra...);
}

int64_t tag_of(const morvane_proto::Ciphertext& ct) {
  return serialization::holder_to_tensor(ct.a()).flatten()[0].item<int64_t>();
}

// Each listed type is written once from its member; unlisted members stay
// out; a value outside the four is refused.
TEST(AuxKeySets, WriteEachListedKeyOnce) {
  CKKS_AuxKeys ckks;
  ckks.base_key = tagged_key<encryption_schemes::CKKS_Ciphertext>(10, std::vector<double>{1.0});
  ckks.full_key = tagged_key<encryption_schemes::CKKS_Ciphertext>(20, std::vector<double>{1.0});
  ckks.square_key = tagged_key<encryption_schemes::CKKS_Ciphertext>(40, std::vector<double>{1.0});
  ckks.key_types = {kSquare, kBase, kSquare};
  const morvane_proto::CKKS_AuxKey msg = ckks.to_proto();
  EXPECT_TRUE(msg.has_base_key());
  EXPECT_FALSE(msg.has_full_key());
  EXPECT_FALSE(msg.has_identity_key());
  ASSERT_TRUE(msg.has_square_key());
  EXPECT_EQ(tag_of(msg.base_key().ciphertext()), 10);
  EXPECT_EQ(tag_of(msg.square_key().ciphertext()), 40);
  EXPECT_EQ(msg.square_key().pt_scale_size(), 1);
  EXPECT_EQ(wire_fields(msg.SerializeAsString()), (std::vector<int>{1, 4}));

  RBGV_AuxKeys rbgv;
  rbgv.identity_key = tagged_key<encryption_schemes::RBGV_Ciphertext>(30, 1);
  rbgv.key_types = {kIdentity, kIdentity};
  const morvane_proto::RBGV_AuxKey rbgv_msg = rbgv.to_proto();
  EXPECT_EQ(wire_fields(rbgv_msg.SerializeAsString()), (std::vector<int>{3}));
  EXPECT_EQ(tag_of(rbgv_msg.identity_key().ciphertext()), 30);
  EXPECT_EQ(rbgv_msg.identity_key().correction_factor(), 1);

  for (int bad : {4, -1}) {
    CKKS_AuxKeys refused = ckks;
    refused.key_types = {kBase, bad};
    EXPECT_THROW(refused.to_proto(), std::invalid_argument) << bad;
  }
}

// With a target, the keys are saved into it the way a ciphertext saves itself
// (lists appended to a field already present), and a copy is returned.
TEST(AuxKeySets, FillAGivenTarget) {
  CKKS_AuxKeys keys;
  keys.identity_key = tagged_key<encryption_schemes::CKKS_Ciphertext>(30, std::vector<double>{1.0});
  keys.full_key = tagged_key<encryption_schemes::CKKS_Ciphertext>(20, std::vector<double>{1.0});
  keys.key_types = {kIdentity, kFull};
  morvane_proto::CKKS_AuxKey target;
  target.mutable_identity_key()->add_pt_scale(7.0);
  const morvane_proto::CKKS_AuxKey returned = keys.to_proto(&target);
  EXPECT_TRUE(MessageDifferencer::Equals(returned, target));
  EXPECT_EQ(std::vector<double>(target.identity_key().pt_scale().begin(),
                                target.identity_key().pt_scale().end()),
            (std::vector<double>{7.0, 1.0}));
  EXPECT_EQ(tag_of(target.identity_key().ciphertext()), 30);
  EXPECT_EQ(tag_of(target.full_key().ciphertext()), 20);
}

}  // namespace
