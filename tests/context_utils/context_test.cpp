// Loading the in-memory context from its message, saving states back, and the
// base permutation rows: every field travels, loading replaces while saving
// appends the reconstruction terms, and bytes that do not parse are refused.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "serialization/context.pb.h"
#include "support/context_builder.h"

namespace {

using context_utils::BigInteger;
using context_utils::Context;
using context_utils::ModState;
using google::protobuf::util::MessageDifferencer;

// A row-major holder of `values`, written byte by byte here rather than by the
// conversion under test.
template <typename T>
morvane_proto::TensorHolder holder_of(std::vector<int64_t> sizes, const std::vector<T>& values,
                                      morvane_proto::DataType dtype) {
  morvane_proto::TensorHolder msg;
  std::vector<int64_t> strides(sizes.size());
  int64_t stride = 1;
  // The index is signed so that the countdown can reach and then leave zero. Strides come from the
  // last dimension backwards: sizes {2, 1, 3} give strides {3, 3, 1}, so each element sits at the
  // offset a row-major layout expects.
  for (int64_t d = static_cast<int64_t>(sizes.size()) - 1; d >= 0; --d) {
    strides[d] = stride;
    stride *= sizes[d];
  }
  for (size_t d = 0; d < sizes.size(); ++d) {
    msg.add_sizes(sizes[d]);
    msg.add_strides(strides[d]);
  }
  // The raw element bytes are copied in host byte order, values.size() * sizeof(T) of them, and
  // the sizes and strides above must describe exactly that many elements.
  msg.set_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
  msg.set_dtype(dtype);
  return msg;
}

// Field k holds int64 values 1000k, 1000k + 1, ... in shape [2, 3]; the gadget
// vectors are three-dimensional and n_range is float64, so shape and type travel too.
struct TensorField {
  std::string name;
  // Returns a pointer into the message, and the mutable_ accessors create any parent sub-messages
  // on the way, so writing through it fills the field in place.
  std::function<morvane_proto::TensorHolder*(morvane_proto::Context&)> in_message;
  // Reads the tensor held by the loaded context; at::Tensor is returned by value, so the result
  // shares that context's storage.
  std::function<at::Tensor(const Context&)> in_context;
  // Every shape must hold six elements, because expected_tensor always produces six values; {2, 1,
  // 3}, {1, 3, 2} and {6} keep that.
  std::vector<int64_t> sizes = {2, 3};
  // When set, the expected values become float64 divided by 4. Quarters are exact in binary
  // floating point, so at::equal can compare them exactly.
  bool is_double = false;
};

struct ModStateField {
  std::string name;
  std::function<morvane_proto::ModState*(morvane_proto::Context&)> in_message;
  std::function<const ModState&(const Context&)> in_context;
  // The decimal text of the modulus; terms are the decimal texts of the reconstruction terms, in
  // order.
  std::string active_q;
  std::vector<std::string> terms;
};

// The name is the stringized context chain. The parentheses around c.ctx_chain make decltype(auto)
// yield a const reference to the member, so a std::function returning const ModState& refers to
// the context's member and not to a destroyed copy.
#define FIELD(msg_chain, ctx_chain) \
  #ctx_chain, [](morvane_proto::Context& m) { return m.msg_chain; }, \
      [](const Context& c) -> decltype(auto) { return (c.ctx_chain); }

// The order here matters, because tensor_fields appends three tensors for each state in this
// order, and a field's position k fixes its expected values. Each state gets a distinct modulus
// text and term count, including an empty term list.
std::vector<ModStateField> mod_state_fields() {
  return {
      {FIELD(mutable_params()->mutable_pt_mod_state(), params.pt_mod_state), "65537", {"1", "2"}},
      {FIELD(mutable_params()->mutable_pt_pack_state()->mutable_mod_state(),
             params.pt_pack_state.mod_state),
       "-17", {"123456789012345678901234567890"}},
      {FIELD(mutable_init_state()->mutable_mod_state(), init_state.mod_state),
       "340282366920938463463374607431768211457", {"7", "-8", "9"}},
      {FIELD(mutable_init_state()->mutable_crt_state()->mutable_mod_state(),
             init_state.crt_state.mod_state),
       "18446744073709551616", {}},
  };
}

// Position k in the returned vector is the k used for both writing and checking, so reordering
// stays consistent, but every tensor must come from this single list.
std::vector<TensorField> tensor_fields() {
  std::vector<TensorField> fields = {
      {FIELD(mutable_params()->mutable_g_params()->mutable_g_vec(), params.g_params.g_vec),
       {2, 1, 3}},
      {FIELD(mutable_params()->mutable_pt_g_params()->mutable_g_vec(), params.pt_g_params.g_vec),
       {1, 3, 2}},
      {FIELD(mutable_params()->mutable_crt_params()->mutable_perm(), params.crt_params.perm)},
      {FIELD(mutable_params()->mutable_crt_params()->mutable_perm_pairs(),
             params.crt_params.perm_pairs)},
      {FIELD(mutable_params()->mutable_pt_pack_params()->mutable_perm(),
             params.pt_pack_params.perm)},
      {FIELD(mutable_params()->mutable_pt_pack_params()->mutable_perm_pairs(),
             params.pt_pack_params.perm_pairs)},
      {FIELD(mutable_params()->mutable_pt_pack_state()->mutable_active_psi_arr(),
             params.pt_pack_state.active_psi_arr)},
      {FIELD(mutable_params()->mutable_pt_pack_state()->mutable_active_psi_inv_arr(),
             params.pt_pack_state.active_psi_inv_arr)},
      {FIELD(mutable_params()->mutable_pt_pack_state()->mutable_active_n_inv_list(),
             params.pt_pack_state.active_n_inv_list)},
      {FIELD(mutable_params()->mutable_n_range(), params.n_range), {6}, true},
      {FIELD(mutable_params()->mutable_perms_base_crt()->mutable_new_idxs(),
             params.perms_base_crt.new_idxs)},
      {FIELD(mutable_init_state()->mutable_crt_state()->mutable_active_psi_arr(),
             init_state.crt_state.active_psi_arr)},
      {FIELD(mutable_init_state()->mutable_crt_state()->mutable_active_psi_inv_arr(),
             init_state.crt_state.active_psi_inv_arr)},
      {FIELD(mutable_init_state()->mutable_crt_state()->mutable_active_n_inv_list(),
             init_state.crt_state.active_n_inv_list)},
  };
  // The three tensors of each modulus state.
  for (const ModStateField& state : mod_state_fields()) {
    // Copied into locals so that the lambdas below capture them by value. The vector that state
    // belongs to is destroyed after the loop, while the lambdas live on in fields.
    auto msg_of = state.in_message;
    auto ctx_of = state.in_context;
    // The added fields keep the default shape {2, 3} and int64 elements.
    fields.push_back({state.name + ".active_q_list",
                      [msg_of](morvane_proto::Context& m) { return msg_of(m)->mutable_active_q_list(); },
                      [ctx_of](const Context& c) { return ctx_of(c).active_q_list; }});
    fields.push_back({state.name + ".active_rows",
                      [msg_of](morvane_proto::Context& m) { return msg_of(m)->mutable_active_rows(); },
                      [ctx_of](const Context& c) { return ctx_of(c).active_rows; }});
    fields.push_back({state.name + ".active_cols",
                      [msg_of](morvane_proto::Context& m) { return msg_of(m)->mutable_active_cols(); },
                      [ctx_of](const Context& c) { return ctx_of(c).active_cols; }});
  }
  return fields;
}

at::Tensor expected_tensor(const TensorField& field, size_t k) {
  at::Tensor values = at::arange(static_cast<int64_t>(1000 * k),
                                 static_cast<int64_t>(1000 * k) + 6, at::kLong)
                          .reshape(field.sizes);
  return field.is_double ? values.to(at::kDouble) / 4 : values;
}

// Every value is carried as int64 whatever the field, and set and get reach one field of the
// message and of the loaded context respectively.
struct ScalarField {
  const char* name;
  int64_t value;
  std::function<void(morvane_proto::Context&, int64_t)> set;
  std::function<int64_t(const Context&)> get;
};

// msg_parent includes its trailing "->", so token pasting set_##msg_field appends the setter to
// the chain of mutable accessors.
#define SCALAR(value, msg_parent, msg_field, ctx_chain)                                     \
  {#ctx_chain, value, [](morvane_proto::Context& m, int64_t v) { m.msg_parent set_##msg_field(v); }, \
   [](const Context& c) -> int64_t { return c.ctx_chain; }}

// All values are distinct and nonzero, so a field loaded into the wrong place or not at all shows
// up. The negatives check sign, and 1 << 40 needs more than 32 bits.
std::vector<ScalarField> scalar_fields() {
  return {
      SCALAR(8, mutable_params()->, n, params.n),
      SCALAR(3, mutable_params()->, logn, params.logn),
      SCALAR(-4, mutable_params()->, err_std, params.err_std),
      SCALAR(5, mutable_params()->, sk_std, params.sk_std),
      SCALAR(int64_t{1} << 40, mutable_params()->, pt_scale, params.pt_scale),
      SCALAR(6, mutable_params()->mutable_g_params()->, g_exp, params.g_params.g_exp),
      SCALAR(7, mutable_params()->mutable_g_params()->, g_base_bits, params.g_params.g_base_bits),
      SCALAR(9, mutable_params()->mutable_pt_g_params()->, g_exp, params.pt_g_params.g_exp),
      SCALAR(10, mutable_params()->mutable_pt_g_params()->, g_base_bits,
             params.pt_g_params.g_base_bits),
      SCALAR(11, mutable_params()->mutable_crt_params()->, m, params.crt_params.m),
      SCALAR(12, mutable_params()->mutable_crt_params()->, n, params.crt_params.n),
      SCALAR(13, mutable_params()->mutable_crt_params()->, logn, params.crt_params.logn),
      SCALAR(14, mutable_params()->mutable_pt_pack_params()->, m, params.pt_pack_params.m),
      SCALAR(15, mutable_params()->mutable_pt_pack_params()->, n, params.pt_pack_params.n),
      SCALAR(16, mutable_params()->mutable_pt_pack_params()->, logn, params.pt_pack_params.logn),
      SCALAR(17, mutable_params()->mutable_pt_mod_state()->, active_len_q_list,
             params.pt_mod_state.active_len_q_list),
      SCALAR(18, mutable_params()->mutable_pt_pack_state()->mutable_mod_state()->,
             active_len_q_list, params.pt_pack_state.mod_state.active_len_q_list),
      SCALAR(19, mutable_init_state()->mutable_mod_state()->, active_len_q_list,
             init_state.mod_state.active_len_q_list),
      SCALAR(-20, mutable_init_state()->mutable_crt_state()->mutable_mod_state()->,
             active_len_q_list, init_state.crt_state.mod_state.active_len_q_list),
  };
}

// A context message with a distinct value in every field.
morvane_proto::Context full_context_message() {
  morvane_proto::Context msg;
  const auto tensors = tensor_fields();
  for (size_t k = 0; k < tensors.size(); ++k) {
    // expected_tensor's result is contiguous (arange then reshape), which lets the next lines read
    // its six elements straight from data_ptr.
    const at::Tensor values = expected_tensor(tensors[k], k);
    if (tensors[k].is_double) {
      const std::vector<double> data(values.data_ptr<double>(), values.data_ptr<double>() + 6);
      *tensors[k].in_message(msg) = holder_of(tensors[k].sizes, data, morvane_proto::DOUBLE);
    } else {
      const std::vector<int64_t> data(values.data_ptr<int64_t>(), values.data_ptr<int64_t>() + 6);
      *tensors[k].in_message(msg) = holder_of(tensors[k].sizes, data, morvane_proto::INT64);
    }
  }
  // Each setter walks its own accessor chain, creating any sub-message it needs.
  for (const auto& scalar : scalar_fields()) scalar.set(msg, scalar.value);
  for (const auto& state : mod_state_fields()) {
    morvane_proto::ModState* m = state.in_message(msg);
    // Big integers travel as decimal text in a data field. Each term is added as its own repeated
    // entry, in order.
    m->mutable_active_q()->set_data(state.active_q);
    for (const auto& term : state.terms) m->add_active_reconstruction_terms()->set_data(term);
  }
  // Both parts of xi are exactly representable, so the complex comparison after loading can be
  // exact.
  msg.mutable_params()->mutable_xi()->set_real(1.25);
  msg.mutable_params()->mutable_xi()->set_imag(-3.5);
  msg.set_is_ckks(true);
  return msg;
}

// Base-10 text, the same form the message holds, so loaded big integers compare against the
// expected strings.
std::string text_of(const BigInteger& v) { return BigInteger::to_string(v, 10); }

TEST(Context, EveryFieldLoads) {
  const morvane_proto::Context msg = full_context_message();
  // Loading goes through the serialized bytes, as it would for a context arriving from elsewhere.
  const Context ctx(msg.SerializeAsString());

  const auto tensors = tensor_fields();
  for (size_t k = 0; k < tensors.size(); ++k) {
    SCOPED_TRACE(tensors[k].name);
    const at::Tensor loaded = tensors[k].in_context(ctx);
    const at::Tensor expected = expected_tensor(tensors[k], k);
    // Asserted first, since the type, shape and value checks below need a defined tensor.
    ASSERT_TRUE(loaded.defined());
    EXPECT_EQ(loaded.scalar_type(), expected.scalar_type());
    EXPECT_EQ(loaded.sizes(), expected.sizes());
    // Type and shape are checked separately above so that a failure names which part differs.
    EXPECT_TRUE(at::equal(loaded, expected));
  }
  for (const auto& scalar : scalar_fields()) {
    EXPECT_EQ(scalar.get(ctx), scalar.value) << scalar.name;
  }
  for (const auto& state : mod_state_fields()) {
    SCOPED_TRACE(state.name);
    const ModState& loaded = state.in_context(ctx);
    EXPECT_EQ(text_of(loaded.active_q), state.active_q);
    // Asserted so that the index loop below cannot run past the loaded terms.
    ASSERT_EQ(loaded.active_reconstruction_terms.size(), state.terms.size());
    for (size_t i = 0; i < state.terms.size(); ++i) {
      EXPECT_EQ(text_of(loaded.active_reconstruction_terms[i]), state.terms[i]);
    }
  }
  EXPECT_EQ(ctx.params.xi, std::complex<double>(1.25, -3.5));
  EXPECT_TRUE(ctx.is_ckks);
}

TEST(Context, StatesSaveToTheMessagesTheyCameFrom) {
  const morvane_proto::Context msg = full_context_message();
  Context ctx(msg.SerializeAsString());

  // Called with no argument, to_proto builds a fresh message, which must equal the sub-message the
  // state was loaded from, field for field.
  EXPECT_TRUE(MessageDifferencer::Equals(ctx.init_state.to_proto(), msg.init_state()));
  EXPECT_TRUE(
      MessageDifferencer::Equals(ctx.params.pt_pack_state.to_proto(), msg.params().pt_pack_state()));
  EXPECT_TRUE(
      MessageDifferencer::Equals(ctx.params.pt_mod_state.to_proto(), msg.params().pt_mod_state()));

  // Into a given message: it is filled, and the returned copy equals it.
  morvane_proto::State target;
  // With a target, to_proto fills it and also returns a message equal to it.
  const morvane_proto::State returned = ctx.init_state.to_proto(&target);
  EXPECT_TRUE(MessageDifferencer::Equals(target, msg.init_state()));
  EXPECT_TRUE(MessageDifferencer::Equals(returned, target));

  // Saving again into the same message appends the terms a second time and replaces the rest.
  ctx.init_state.to_proto(&target);
  // Three terms from the first save plus three from this one make six. Index 3 is the first term
  // of the second copy, "7". active_q_list still has two sizes, so the tensor was replaced, not
  // appended.
  EXPECT_EQ(target.mod_state().active_reconstruction_terms_size(), 6);
  EXPECT_EQ(target.mod_state().active_reconstruction_terms(3).data(), "7");
  EXPECT_EQ(target.mod_state().active_q_list().sizes_size(), 2);
}

TEST(Context, BuiltContextLoadsAndItsStatesSaveBack) {
  // Both modes go through the builder, so the loader is exercised on generated content as well as
  // on the hand-filled message.
  for (bool is_ckks : {true, false}) {
    SCOPED_TRACE(is_ckks ? "CKKS" : "RBGV");
    test_support::ContextOptions options;
    options.is_ckks = is_ckks;
    options.num_primes = 3;
    const morvane_proto::Context msg = test_support::build_context(options);
    Context ctx(msg.SerializeAsString());
    EXPECT_EQ(ctx.is_ckks, is_ckks);
    EXPECT_EQ(ctx.params.n, options.n);
    // With num_primes = 3, the psi array holds one row of length n per prime.
    EXPECT_EQ(ctx.init_state.crt_state.active_psi_arr.sizes(), at::IntArrayRef({3, options.n}));
    EXPECT_TRUE(MessageDifferencer::Equals(ctx.init_state.to_proto(), msg.init_state()));
    EXPECT_TRUE(MessageDifferencer::Equals(ctx.params.pt_pack_state.to_proto(),
                                           msg.params().pt_pack_state()));
  }
}

// Saving may change the state itself, as the checks below show: the transposed member comes back
// contiguous, with the same values.
TEST(Context, SavingMakesTensorMembersContiguous) {
  ModState state;
  // arange(6) reshaped to {2, 3} is [[0,1,2],[3,4,5]]. Its transpose [[0,3],[1,4],[2,5]] is not
  // contiguous.
  state.active_q_list = at::arange(6, at::kLong).reshape({2, 3}).t();
  state.active_rows = at::arange(3, at::kLong);
  state.active_cols = at::arange(3, at::kLong);
  const at::Tensor before = state.active_q_list;
  const morvane_proto::ModState saved = state.to_proto();
  EXPECT_TRUE(state.active_q_list.is_contiguous());
  EXPECT_TRUE(at::equal(state.active_q_list, before));
  // The transpose read row by row. Six int64 values make the 48 bytes compared below.
  const std::vector<int64_t> row_major = {0, 3, 1, 4, 2, 5};
  EXPECT_EQ(saved.active_q_list().data(),
            std::string(reinterpret_cast<const char*>(row_major.data()), 48));
}

TEST(Context, EmptyBytesLoadTheAllDefaultContext) {
  // Empty bytes parse as a message with every field unset.
  const Context ctx(std::string{});
  for (const auto& scalar : scalar_fields()) EXPECT_EQ(scalar.get(ctx), 0) << scalar.name;
  for (const auto& state : mod_state_fields()) {
    // An unset big integer loads as zero and an unset repeated field as an empty list.
    EXPECT_EQ(text_of(state.in_context(ctx).active_q), "0") << state.name;
    EXPECT_TRUE(state.in_context(ctx).active_reconstruction_terms.empty()) << state.name;
  }
  // Every tensor is what an absent tensor field reads as: a zero-dimensional float32 zero.
  for (const auto& field : tensor_fields()) {
    SCOPED_TRACE(field.name);
    const at::Tensor t = field.in_context(ctx);
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(t.dim(), 0);
    EXPECT_EQ(t.scalar_type(), at::kFloat);
    EXPECT_EQ(t.item<float>(), 0.0f);
  }
  EXPECT_EQ(ctx.params.xi, std::complex<double>(0, 0));
  EXPECT_FALSE(ctx.is_ckks);
}

TEST(Context, BytesThatDoNotParseAreRefused) {
  const std::string bytes = full_context_message().SerializeAsString();
  // The two truncations come from the full message. The other inputs are hand-built byte strings
  // that the loader must refuse.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated_by_one", bytes.substr(0, bytes.size() - 1)},
      {"truncated_in_the_middle", bytes.substr(0, bytes.size() / 2)},
      {"length_past_the_end", std::string("\x0a\x7f\x08\x01", 4)},
      {"invalid_wire_type", std::string("\x0f", 1)},
      {"invalid_utf8_in_a_big_integer",
       std::string("\x12\x08\x0a\x06\x0a\x04\x0a\x02\xff\xfe", 10)},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    // Construction must throw std::invalid_argument. Any other exception escapes the try and fails
    // the test as well.
    try {
      Context ctx(input);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Failed to parse Context");
    }
  }
}

TEST(Context, UnsupportedElementTypeInAnyTensorFieldIsRefused) {
  for (const auto& field : tensor_fields()) {
    SCOPED_TRACE(field.name);
    morvane_proto::Context msg = full_context_message();
    // Each tensor field is spoiled on its own, with 9 as its element type, so every field's path
    // through the type check is exercised.
    field.in_message(msg)->set_dtype(static_cast<morvane_proto::DataType>(9));
    try {
      Context ctx(msg.SerializeAsString());
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unsupported data type");
    }
  }
}

TEST(Context, BigIntegerTextsLoadAndSave) {
  struct Case {
    const char* name;
    bool present;
    const char* text;
    const char* saved;
  };
  // Expected round trips, traced through the code: "000123" saves as "123", "12ab" stops at the
  // letters and keeps 12, and "+5" and "-0" both give "0". The last case needs more than one
  // 64-bit limb.
  const std::vector<Case> cases = {
      {"negative", true, "-17", "-17"},         {"leading_zeros", true, "000123", "123"},
      {"negative_zero", true, "-0", "0"},       {"absent", false, "", "0"},
      {"empty", true, "", "0"},                 {"stops_at_non_digit", true, "12ab", "12"},
      {"plus_sign", true, "+5", "0"},           {"beyond_64_bits", true,
                                                 "-36893488147419103233", "-36893488147419103233"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morvane_proto::ModState msg;
    // In the absent case active_q stays unset and must save as "0".
    if (c.present) msg.mutable_active_q()->set_data(c.text);
    // A term is always added, even in the absent case, where its text is empty. That is why its
    // expected save is "0" there.
    msg.add_active_reconstruction_terms()->set_data(c.text);
    ModState state;
    state.from_proto(msg);
    const morvane_proto::ModState saved = state.to_proto();
    EXPECT_EQ(saved.active_q().data(), c.saved);
    ASSERT_EQ(saved.active_reconstruction_terms_size(), 1);
    EXPECT_EQ(saved.active_reconstruction_terms(0).data(), c.present ? c.saved : "0");
  }
}

// Parsing costs the square of the digit count, so a context from outside with
// an enormous decimal text would stall loading: more than 10,000 digits are
// refused. Characters after the digits cost nothing and still load as before.
TEST(Context, OverlongBigIntegerTextsAreRefused) {
  // 10,000 digits is the boundary: exactly this many load and one more is refused.
  const std::string longest(10000, '7');
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  // The negative case is 10,001 characters yet loads, so the sign does not count toward the limit.
  // The last case has two digits followed by 1 << 20 other characters and must still load.
  const std::vector<Case> cases = {
      {"longest_accepted", longest, false},
      {"negative_longest_accepted", "-" + longest, false},
      {"one_digit_more", longest + "7", true},
      {"long_tail_after_digits", "12" + std::string(1 << 20, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the modulus and a reconstruction term are checked, so the limit holds on each path.
    for (const bool in_term : {false, true}) {
      morvane_proto::ModState msg;
      (in_term ? msg.add_active_reconstruction_terms() : msg.mutable_active_q())->set_data(c.text);
      ModState state;
      if (c.refused) {
        EXPECT_THROW(state.from_proto(msg), std::invalid_argument);
      } else {
        EXPECT_NO_THROW(state.from_proto(msg));
      }
    }
  }
}

TEST(Context, LoadingReplacesTermsAndSavingAppendsThem) {
  ModState state;
  // Terms already present before loading; from_proto must discard them.
  for (int v : {1, 2, 3}) state.active_reconstruction_terms.push_back(BigInteger::from_int(v));
  morvane_proto::ModState msg;
  msg.add_active_reconstruction_terms()->set_data("5");
  msg.add_active_reconstruction_terms()->set_data("7");
  state.from_proto(msg);
  ASSERT_EQ(state.active_reconstruction_terms.size(), 2u);
  EXPECT_EQ(text_of(state.active_reconstruction_terms[0]), "5");
  EXPECT_EQ(text_of(state.active_reconstruction_terms[1]), "7");

  // The target already holds "3". Saving keeps it and appends 5 and 7 after it, giving three
  // entries.
  morvane_proto::ModState target;
  target.add_active_reconstruction_terms()->set_data("3");
  state.to_proto(&target);
  ASSERT_EQ(target.active_reconstruction_terms_size(), 3);
  EXPECT_EQ(target.active_reconstruction_terms(0).data(), "3");
  EXPECT_EQ(target.active_reconstruction_terms(1).data(), "5");
  EXPECT_EQ(target.active_reconstruction_terms(2).data(), "7");
}

TEST(Context, ZeroLengthIsNotOnTheWireAndLoadsBack) {
  ModState state;
  // Loading an empty message sets active_len_q_list to 0, so the save below carries a zero length.
  state.from_proto(morvane_proto::ModState());
  state.active_reconstruction_terms.push_back(BigInteger::from_int(4));
  const std::string wire = state.to_proto().SerializeAsString();
  google::protobuf::UnknownFieldSet records;
  // UnknownFieldSet parses without the schema, so each record's field number can be read in wire
  // order. The expected list is what the test requires when the zero length is not written.
  ASSERT_TRUE(records.ParseFromString(wire));
  std::vector<int> numbers;
  for (int i = 0; i < records.field_count(); ++i) numbers.push_back(records.field(i).number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 3, 4, 5, 6}));

  ModState back;
  // Set to nonzero first, so the 0 after loading shows that loading overwrote it rather than
  // leaving it.
  back.active_len_q_list = 3;
  morvane_proto::ModState msg;
  ASSERT_TRUE(msg.ParseFromString(wire));
  back.from_proto(msg);
  EXPECT_EQ(back.active_len_q_list, 0);
}

TEST(Context, CopiesShareTensorsAndCopyBigIntegers) {
  const Context original(full_context_message().SerializeAsString());
  // Copying shares tensor storage, as the is_same checks show, but copies the big integers' limbs.
  Context copy = original;
  for (const auto& field : tensor_fields()) {
    EXPECT_TRUE(field.in_context(copy).is_same(field.in_context(original))) << field.name;
  }
  // Flipping the low bit of the copy's first limb must leave the original's texts unchanged.
  copy.init_state.mod_state.active_q.limbs.at(0) ^= 1;
  copy.params.pt_mod_state.active_reconstruction_terms.at(0).limbs.at(0) ^= 1;
  EXPECT_EQ(text_of(original.init_state.mod_state.active_q),
            "340282366920938463463374607431768211457");
  EXPECT_EQ(text_of(original.params.pt_mod_state.active_reconstruction_terms.at(0)), "1");

  // Moving leaves the source's tensors undefined and its term list empty.
  ModState source = original.init_state.mod_state;
  // The source is copied from the original first, so moving from it leaves the original context
  // untouched.
  ModState target = std::move(source);
  EXPECT_FALSE(source.active_q_list.defined());
  EXPECT_TRUE(source.active_reconstruction_terms.empty());
  EXPECT_EQ(target.active_reconstruction_terms.size(), 3u);
}

TEST(Context, PermutationRows) {
  struct Case {
    const char* name;
    int64_t rows;
    std::optional<bool> skip_first;
    int64_t first_row;  // row of the table that comes out first
    int64_t out_rows;
  };
  // first_row is the table row that comes out first. Skipping drops row 0, so a one-row table
  // leaves zero rows.
  const std::vector<Case> cases = {
      {"skip_first", 3, true, 1, 2},       {"keep_first", 3, false, 0, 3},
      {"flag_absent", 3, std::nullopt, 0, 3}, {"one_row_skipped", 1, true, 1, 0},
      {"one_row_kept", 1, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> values(c.rows * 8);
    // Values i * 5 + 1 are distinct and nonzero, so a wrong row or column offset shows. For
    // example, row 1, column 0 holds 41.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i) * 5 + 1;
    morvane_proto::Context msg;
    *msg.mutable_params()->mutable_perms_base_crt()->mutable_new_idxs() =
        holder_of({c.rows, 8}, values, morvane_proto::INT64);
    const Context ctx(msg.SerializeAsString());
    const at::Tensor table = ctx.params.perms_base_crt.new_idxs;

    // An absent flag behaves like false, as the flag_absent case expects.
    const at::Tensor rows = context_utils::get_perm_idxs(ctx, c.skip_first);
    ASSERT_EQ(rows.sizes(), at::IntArrayRef({c.out_rows, 8}));
    for (int64_t r = 0; r < c.out_rows; ++r) {
      for (int64_t j = 0; j < 8; ++j) {
        // Output row r must be table row r + first_row, read at index (r + first_row) * 8 + j of
        // the row-major values.
        EXPECT_EQ(rows[r][j].item<int64_t>(), values[(r + c.first_row) * 8 + j]);
      }
    }
    // Both results share the context's storage.
    EXPECT_TRUE(rows.storage().is_alias_of(table.storage()));
    // When nothing is skipped, the result is the context's own tensor, not merely a view of it.
    if (!c.skip_first.value_or(false)) EXPECT_TRUE(rows.is_same(table));
  }
}

}  // namespace
