// The ciphertext classes: their message forms for both schemes, with and
// without a state, the correction factor's 32/64-bit rules, and the
// operations that make new ciphertexts or change the state.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "encryption_schemes/ciphertext.h"
#include "serialization/tensor_conversion.h"

namespace {

using context_utils::State;
using encryption_schemes::Ciphertext;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::PtShape;
using encryption_schemes::RBGV_Ciphertext;
using google::protobuf::util::MessageDifferencer;

// Every tensor field of the hand-built state goes through this serialization helper, so the state
// message carries its tensors in the same form the library writes.
morvane_proto::TensorHolder holder(at::Tensor t) {
  morvane_proto::TensorHolder h;
  serialization::tensor_to_holder(t, &h);
  return h;
}

// The state's prime and index lists must be int64 tensors, which plain integer vectors would not
// give.
at::Tensor longs(std::vector<int64_t> values) {
  return at::tensor(values, at::TensorOptions(at::kLong));
}

// A small two-prime state; `q0` makes states tell apart.
morvane_proto::State state_message(int64_t q0) {
  // The second prime is fixed at 193, so q0 is the only thing that differs between states.
  // active_q holds the product as a decimal string, e.g. 97 · 193 = "18721" for q0 = 97.
  const int64_t q1 = 193;
  morvane_proto::State m;
  morvane_proto::ModState* mod = m.mutable_mod_state();
  mod->mutable_active_q()->set_data(std::to_string(q0 * q1));
  mod->set_active_len_q_list(2);
  *mod->mutable_active_q_list() = holder(longs({q0, q1}));
  *mod->mutable_active_rows() = holder(longs({0, 1}));
  *mod->mutable_active_cols() = holder(longs({0, 1}));
  // Entry i is the product of the other prime: q1 comes first (for q0), then q0 (for q1).
  mod->add_active_reconstruction_terms()->set_data(std::to_string(q1));
  mod->add_active_reconstruction_terms()->set_data(std::to_string(q0));
  // The CRT part repeats the whole mod state. Its psi array is a [2, 8] range that starts at q0,
  // so two states with different q0 also differ here.
  morvane_proto::CrtState* crt = m.mutable_crt_state();
  *crt->mutable_mod_state() = *mod;
  *crt->mutable_active_psi_arr() = holder(at::arange(q0, q0 + 16, at::kLong).reshape({2, 8}));
  *crt->mutable_active_psi_inv_arr() = holder(at::arange(0, 16, at::kLong).reshape({2, 8}));
  *crt->mutable_active_n_inv_list() = holder(longs({3, 5}));
  return m;
}

// from_proto fills a fresh State on each call, so no two tests share a state object.
State make_state(int64_t q0) {
  State s;
  s.from_proto(state_message(q0));
  return s;
}

// The saved form, to compare two states without reading their parts.
morvane_proto::State saved(State s) { return s.to_proto(); }

// MessageDifferencer compares every field of the two saved messages. An absent state never
// compares equal.
bool same_state(const std::optional<State>& s, int64_t q0) {
  return s && MessageDifferencer::Equals(saved(*s), state_message(q0));
}

// Compares all five PtShape members field by field.
bool same_shape(const PtShape& x, const PtShape& y) {
  return x.internal_n == y.internal_n && x.n_axis_external == y.n_axis_external &&
         x.external_shape == y.external_shape && x.internal_shape == y.internal_shape &&
         x.intermediate_shape == y.intermediate_shape;
}

// Residues of a [prefix, blocks, suffix, n, L] ciphertext for PtShape(8, {2, 5}).
struct Parts {
  // a holds 0..159 and b holds 1000..1159 in the order [prefix 2, block 1, suffix 5, n 8, L 2].
  // Each element's value is therefore its flat index (plus 1000 for b), which the index test reads
  // back.
  at::Tensor a = at::arange(0, 2 * 1 * 5 * 8 * 2, at::kLong).reshape({2, 1, 5, 8, 2});
  at::Tensor b = at::arange(1000, 1000 + 2 * 1 * 5 * 8 * 2, at::kLong).reshape({2, 1, 5, 8, 2});
  // The arguments are internal n 8, external shape {2, 5} and axis 0.
  PtShape shape{8, {2, 5}, 0};
};

// Serializing and parsing back shows what survives the wire, such as the narrowing of a 64-bit
// field, rather than what only the in-memory message holds. A failed parse records a failure but
// the test goes on.
template <class Message>
Message through_bytes(const Message& m) {
  Message parsed;
  EXPECT_TRUE(parsed.ParseFromString(m.SerializeAsString()));
  return parsed;
}

// Covers all four combinations of scheme and state presence, each under a trace naming the
// combination.
TEST(Ciphertext, SaveAndLoadBothSchemesWithAndWithoutState) {
  for (const bool ckks : {true, false}) {
    for (const bool with_state : {true, false}) {
      SCOPED_TRACE(std::string(ckks ? "CKKS" : "RBGV") + (with_state ? " with" : " without") +
                   " state");
      const Parts p;
      // Assigning a derived object to optional<Ciphertext> copies only the base part, so both
      // schemes then share the checks below.
      std::optional<Ciphertext> loaded_common;
      if (ckks) {
        // The scales are 2^40, a fraction and a negative value, so an exact double round trip is
        // checked.
        CKKS_Ciphertext ct(p.a, p.b, p.shape, make_state(97), {1099511627776.0, 0.5, -3.25});
        if (!with_state) ct.reset_state();
        const morvane_proto::CKKS_Ciphertext msg = through_bytes(ct.to_proto());
        // The state sub-message is written only when the ciphertext holds a state.
        EXPECT_EQ(msg.ciphertext().has_state(), with_state);
        CKKS_Ciphertext loaded;
        loaded.from_proto(msg);
        EXPECT_EQ(loaded.pt_scale, (std::vector<double>{1099511627776.0, 0.5, -3.25}));
        loaded_common = loaded;
      } else {
        RBGV_Ciphertext ct(p.a, p.b, p.shape, make_state(97), -7);
        if (!with_state) ct.reset_state();
        const morvane_proto::RBGV_Ciphertext msg = through_bytes(ct.to_proto());
        EXPECT_EQ(msg.ciphertext().has_state(), with_state);
        RBGV_Ciphertext loaded;
        loaded.from_proto(msg);
        EXPECT_EQ(loaded.correction_factor, -7);
        loaded_common = loaded;
      }
      const Ciphertext& c = *loaded_common;
      // Loaded tensors come back as int64 and equal in value to the originals.
      EXPECT_EQ(c.a.scalar_type(), at::kLong);
      EXPECT_TRUE(at::equal(c.a, p.a));
      EXPECT_TRUE(at::equal(c.b, p.b));
      EXPECT_TRUE(same_shape(c.pt_shape, p.shape));
      EXPECT_EQ(c.state.has_value(), with_state);
      if (with_state) EXPECT_TRUE(same_state(c.state, 97));
    }
  }
}

// to_proto on a non-contiguous a leaves the member itself contiguous, not just the saved copy,
// while the saved values still equal the strided view.
TEST(Ciphertext, SavingLeavesStridedTensorsContiguous) {
  const Parts p;
  // Swapping the n and L axes gives a view over the same storage with swapped strides.
  const at::Tensor strided = p.a.transpose(3, 4);
  ASSERT_FALSE(strided.is_contiguous());
  Ciphertext ct(strided, p.b, p.shape, make_state(97));
  const morvane_proto::Ciphertext msg = ct.to_proto();
  EXPECT_TRUE(ct.a.is_contiguous());
  EXPECT_TRUE(at::equal(serialization::holder_to_tensor(msg.a()), strided));
}

// Given a target, to_proto fills it and also returns a message equal to it.
TEST(Ciphertext, SavingIntoTargetReturnsCopy) {
  const Parts p;
  RBGV_Ciphertext ct(p.a, p.b, p.shape, make_state(97), 1);
  morvane_proto::RBGV_Ciphertext target;
  const morvane_proto::RBGV_Ciphertext copy = ct.to_proto(&target);
  EXPECT_TRUE(target.has_ciphertext());
  EXPECT_TRUE(MessageDifferencer::Equals(copy, target));
}

// The wire field is int64 and the member is int32: loading keeps the low 32 bits as two's
// complement. For example, 2^32 + 5 loads as 5, 2^31 as -2^31, and 2^32 - 1 as -1.
TEST(Ciphertext, CorrectionFactorOnTheWire) {
  struct Load {
    const char* name;
    std::optional<int64_t> wire;
    int32_t loaded;
  };
  const std::vector<Load> loads = {
      {"absent_is_zero", std::nullopt, 0},
      {"one", 1, 1},
      {"minus_one", -1, -1},
      {"low_32_bits_of_2_pow_32_plus_5", 4294967301LL, 5},
      {"2_pow_31_wraps_negative", 2147483648LL, -2147483647 - 1},
      {"2_pow_32_minus_1_is_minus_one", 4294967295LL, -1},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE(c.name);
    morvane_proto::RBGV_Ciphertext msg;
    // The ciphertext sub-message is present but empty, so the correction factor is the only thing
    // that varies.
    msg.mutable_ciphertext();
    // An unset field reads as the proto default 0, so an absent factor loads as 0, unlike the
    // default constructor's 1.
    if (c.wire) msg.set_correction_factor(*c.wire);
    RBGV_Ciphertext ct;
    ct.from_proto(through_bytes(msg));
    EXPECT_EQ(ct.correction_factor, c.loaded);
  }

  // Saving sign-extends.
  const Parts p;
  // Both int32 extremes are included. Saving widens with the sign, so -1 goes out as -1 and not
  // 2^32 - 1.
  for (const int32_t factor : {1, -1, -2147483647 - 1, 2147483647}) {
    SCOPED_TRACE(factor);
    RBGV_Ciphertext ct(p.a, p.b, p.shape, make_state(97), factor);
    EXPECT_EQ(through_bytes(ct.to_proto()).correction_factor(), static_cast<int64_t>(factor));
  }
}

// Default construction gives factor 1, an empty scale list, no state and undefined tensors.
TEST(Ciphertext, DefaultConstructedFactorIsOne) {
  EXPECT_EQ(RBGV_Ciphertext().correction_factor, 1);
  const CKKS_Ciphertext ckks;
  EXPECT_TRUE(ckks.pt_scale.empty());
  EXPECT_FALSE(ckks.state.has_value());
  EXPECT_FALSE(ckks.a.defined());
}

// An empty scale list writes no repeated entries and loads back as empty.
TEST(Ciphertext, ScaleListsOnTheWire) {
  const Parts p;
  CKKS_Ciphertext no_scales(p.a, p.b, p.shape, make_state(97), {});
  const morvane_proto::CKKS_Ciphertext msg = through_bytes(no_scales.to_proto());
  EXPECT_EQ(msg.pt_scale_size(), 0);
  CKKS_Ciphertext loaded;
  loaded.from_proto(msg);
  EXPECT_TRUE(loaded.pt_scale.empty());

  // Loading appends: the same message twice lists each scale twice (and
  // appends the shape lists likewise).
  CKKS_Ciphertext scaled(p.a, p.b, p.shape, make_state(97), {4.0, 2.0});
  const morvane_proto::CKKS_Ciphertext scaled_msg = scaled.to_proto();
  CKKS_Ciphertext twice;
  twice.from_proto(scaled_msg);
  twice.from_proto(scaled_msg);
  EXPECT_EQ(twice.pt_scale, (std::vector<double>{4.0, 2.0, 4.0, 2.0}));
  // The shape lists append the same way: external_shape {2, 5} becomes {2, 5, 2, 5}.
  EXPECT_EQ(twice.pt_shape.external_shape, (std::vector<int64_t>{2, 5, 2, 5}));
}

// An empty message loads with no state, empty lists and internal_n 0. Yet a and b come back
// defined, unlike after default construction.
TEST(Ciphertext, MessageWithoutPartsLoadsDefaults) {
  CKKS_Ciphertext ckks;
  ckks.from_proto(morvane_proto::CKKS_Ciphertext());
  EXPECT_FALSE(ckks.state.has_value());
  EXPECT_TRUE(ckks.pt_scale.empty());
  EXPECT_TRUE(ckks.pt_shape.external_shape.empty());
  EXPECT_EQ(ckks.pt_shape.internal_n, 0);
  EXPECT_TRUE(ckks.a.defined());
  EXPECT_TRUE(ckks.b.defined());
}

// A message without a state leaves the target's own state (q0 = 101) in place instead of clearing
// it.
TEST(Ciphertext, LoadWithoutStateKeepsExistingState) {
  const Parts p;
  RBGV_Ciphertext stateless(p.a, p.b, p.shape, make_state(97), 1);
  stateless.reset_state();
  const morvane_proto::RBGV_Ciphertext msg = stateless.to_proto();
  RBGV_Ciphertext target;
  target.set_state(make_state(101));
  target.from_proto(msg);
  EXPECT_TRUE(same_state(target.state, 101));
}

// reset_state on an already empty state is accepted. set_state replaces a state that is already
// present.
TEST(Ciphertext, SetAndResetState) {
  const Parts p;
  Ciphertext ct(p.a, p.b, p.shape, make_state(97));
  ct.reset_state();
  EXPECT_FALSE(ct.state.has_value());
  ct.reset_state();  // nothing to remove
  EXPECT_FALSE(ct.state.has_value());
  ct.set_state(make_state(101));
  EXPECT_TRUE(same_state(ct.state, 101));
  ct.set_state(make_state(97));
  EXPECT_TRUE(same_state(ct.state, 97));
}

// A copy shares tensor storage (is_same), not merely equal values, and carries the state and
// scales.
TEST(Ciphertext, CopySharesTensorsAndMoveAssignmentCarriesAbsentState) {
  const Parts p;
  CKKS_Ciphertext original(p.a, p.b, p.shape, make_state(97), {2.0});
  const CKKS_Ciphertext copy(original);
  EXPECT_TRUE(copy.a.is_same(original.a));
  EXPECT_TRUE(same_state(copy.state, 97));
  EXPECT_EQ(copy.pt_scale, original.pt_scale);

  CKKS_Ciphertext stateless(p.a, p.b, p.shape, make_state(101), {1.0});
  stateless.reset_state();
  // Move assignment takes the source's absent state, so the state with q0 = 97 is dropped.
  original = std::move(stateless);
  EXPECT_FALSE(original.state.has_value());
  EXPECT_EQ(original.pt_scale, (std::vector<double>{1.0}));
}

// with builds a new object of the same dynamic class and keeps that scheme's member: the scale
// list for CKKS, the factor for RBGV.
TEST(Ciphertext, WithKeepsClassAndMember) {
  const Parts p;
  const at::Tensor new_b = p.b + 1;
  const CKKS_Ciphertext ckks(p.a, p.b, p.shape, make_state(97), {8.0, 0.25});
  const RBGV_Ciphertext rbgv(p.a, p.b, p.shape, make_state(97), 3);
  const Ciphertext plain(p.a, p.b, p.shape, make_state(97));

  // The arguments are a, b, shape and state, in that order. nullopt keeps this ciphertext's part,
  // so only b changes here.
  const std::unique_ptr<Ciphertext> from_ckks = ckks.with(std::nullopt, new_b);
  const auto* c = dynamic_cast<const CKKS_Ciphertext*>(from_ckks.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pt_scale, ckks.pt_scale);
  EXPECT_TRUE(c->a.is_same(p.a));
  EXPECT_TRUE(c->b.is_same(new_b));
  EXPECT_TRUE(same_shape(c->pt_shape, p.shape));
  EXPECT_TRUE(same_state(c->state, 97));
  EXPECT_TRUE(ckks.b.is_same(p.b));  // the original is unchanged

  const std::unique_ptr<Ciphertext> from_rbgv = rbgv.with(std::nullopt, new_b);
  const auto* r = dynamic_cast<const RBGV_Ciphertext*>(from_rbgv.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->correction_factor, 3);

  const std::unique_ptr<Ciphertext> from_plain = plain.with();
  // typeid on the dereferenced pointer checks that the dynamic type is exactly the base class.
  EXPECT_EQ(typeid(*from_plain), typeid(Ciphertext));

  // Given parts win over this ciphertext's.
  const PtShape other_shape(8, {10}, 0);
  const std::unique_ptr<Ciphertext> replaced =
      rbgv.with(new_b, std::nullopt, other_shape, make_state(101));
  EXPECT_TRUE(replaced->a.is_same(new_b));
  EXPECT_TRUE(replaced->b.is_same(p.b));
  EXPECT_TRUE(same_shape(replaced->pt_shape, other_shape));
  EXPECT_TRUE(same_state(replaced->state, 101));
  EXPECT_TRUE(same_state(rbgv.state, 97));
}

// with and index both need a state. With none held and none given they throw bad_optional_access.
// A given state is enough, and the original stays stateless.
TEST(Ciphertext, WithNeedsSomeState) {
  const Parts p;
  RBGV_Ciphertext ct(p.a, p.b, p.shape, make_state(97), 1);
  ct.reset_state();
  EXPECT_THROW(ct.with(), std::bad_optional_access);
  const std::unique_ptr<Ciphertext> given = ct.with(std::nullopt, std::nullopt, std::nullopt,
                                                    make_state(101));
  EXPECT_TRUE(same_state(given->state, 101));
  EXPECT_FALSE(ct.state.has_value());
  EXPECT_THROW(ct.index({at::indexing::Ellipsis, at::indexing::Slice(0, 1)}),
               std::bad_optional_access);
}

// index applies one index to both a and b and keeps the class, scales, shape and state.
TEST(Ciphertext, IndexSlicesBothPartsAndKeepsTheRest) {
  using at::indexing::Ellipsis;
  using at::indexing::Slice;
  const Parts p;
  const CKKS_Ciphertext ckks(p.a, p.b, p.shape, make_state(97), {8.0});
  const std::unique_ptr<Ciphertext> first_prime = ckks.index({Ellipsis, Slice(0, 1)});
  const auto* c = dynamic_cast<const CKKS_Ciphertext*>(first_prime.get());
  ASSERT_NE(c, nullptr);
  // Slice(0, 1) on the last axis keeps a prime axis of length 1 instead of dropping it.
  EXPECT_EQ(c->a.sizes().vec(), (std::vector<int64_t>{2, 1, 5, 8, 1}));
  // Residue of prime 0 at (prefix 1, block 0, suffix 4, slot 7): flat index of
  // the [2, 1, 5, 8, 2] arange.
  EXPECT_EQ(c->a[1][0][4][7][0].item<int64_t>(), ((1 * 5 + 4) * 8 + 7) * 2);
  EXPECT_EQ(c->b[1][0][4][7][0].item<int64_t>(), 1000 + ((1 * 5 + 4) * 8 + 7) * 2);
  EXPECT_EQ(c->pt_scale, ckks.pt_scale);
  EXPECT_TRUE(same_shape(c->pt_shape, p.shape));
  EXPECT_TRUE(same_state(c->state, 97));

  const RBGV_Ciphertext rbgv(p.a, p.b, p.shape, make_state(97), -2);
  const std::unique_ptr<Ciphertext> second_prime = rbgv.index({Ellipsis, Slice(1, 2)});
  const auto* r = dynamic_cast<const RBGV_Ciphertext*>(second_prime.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->correction_factor, -2);
  // Slice(1, 2) picks prime 1, so element 0 of b is 1000 + 1 = 1001.
  EXPECT_EQ(r->b[0][0][0][0][0].item<int64_t>(), 1001);

  // Index 5 lies beyond the two primes, and the failure surfaces as a c10::Error.
  EXPECT_THROW(rbgv.index({Ellipsis, 5}), c10::Error);
}

}  // namespace
