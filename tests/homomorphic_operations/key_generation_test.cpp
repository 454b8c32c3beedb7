// Key generation on bytes: every key type of both schemes checked against key
// material built here from the NTT form of the secret key (direct
// evaluation), the key fields, the sampling lines, the request order and
// repeats, and the refusals.
#include "homomorphic_operations/key_generation.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "key_fixtures.h"
#include "serialization/tensor_conversion.h"
#include "support/gadget_oracle.h"
#include "support/residue_oracle.h"
#include "support/stdout_capture.h"

namespace {

using namespace key_fixtures;
using google::protobuf::util::MessageDifferencer;
using homomorphic_operations::generate_key_impl;
using homomorphic_operations::GenerateKeyResult;
using test_support::Chain;
using test_support::NttPoly;
using test_support::StdoutCapture;

at::Tensor tensor_of(const std::string& holder_bytes) {
  morvane_proto::TensorHolder msg;
  EXPECT_TRUE(msg.ParseFromString(holder_bytes));
  return serialization::holder_to_tensor(msg);
}

// One auxiliary key as it travels, whatever its scheme.
struct Key {
  morvane_proto::Ciphertext ct;
  std::vector<double> pt_scale;
  int64_t correction_factor = 0;
  at::Tensor a() const { return serialization::holder_to_tensor(ct.a()); }
  at::Tensor b() const { return serialization::holder_to_tensor(ct.b()); }
};

// The fields present in the key message, by key type.
std::map<int, Key> keys_of(const std::string& bytes, bool is_ckks) {
  std::map<int, Key> keys;
  if (is_ckks) {
    morvane_proto::CKKS_AuxKey msg;
    EXPECT_TRUE(msg.ParseFromString(bytes));
    auto add = [&](int type, bool present, const morvane_proto::CKKS_Ciphertext& c) {
      if (present) keys[type] = {c.ciphertext(), {c.pt_scale().begin(), c.pt_scale().end()}, 0};
    };
    add(kBase, msg.has_base_key(), msg.base_key());
    add(kFull, msg.has_full_key(), msg.full_key());
    add(kIdentity, msg.has_identity_key(), msg.identity_key());
    add(kSquare, msg.has_square_key(), msg.square_key());
  } else {
    morvane_proto::RBGV_AuxKey msg;
    EXPECT_TRUE(msg.ParseFromString(bytes));
    auto add = [&](int type, bool present, const morvane_proto::RBGV_Ciphertext& c) {
      if (present) keys[type] = {c.ciphertext(), {}, c.correction_factor()};
    };
    add(kBase, msg.has_base_key(), msg.base_key());
    add(kFull, msg.has_full_key(), msg.full_key());
    add(kIdentity, msg.has_identity_key(), msg.identity_key());
    add(kSquare, msg.has_square_key(), msg.square_key());
  }
  return keys;
}

struct KeyRun {
  GenerateKeyResult result;
  std::string output;  // what went to file descriptor 1
};

KeyRun run(const std::vector<int>& key_types, const ContextOptions& options) {
  const std::string context = test_support::build_context_bytes(options);
  StdoutCapture capture;
  KeyRun r{generate_key_impl(description(key_types), context), ""};
  r.output = capture.finish();
  return r;
}

// The key material of one type, built from the key's NTT form: rows[k][j][x].
// Base rows gather the n positions (row[x] = key[P[r][x]]); a composition
// applies the rows of its set bits, lowest first; the square is key·key mod q.
std::vector<NttPoly> expected_material(int type, const NttPoly& key,
                                       const std::vector<std::vector<int64_t>>& perms,
                                       const Chain& chain) {
  auto permute = [](const NttPoly& y, const std::vector<int64_t>& perm) {
    NttPoly out = y;
    for (size_t j = 0; j < y.size(); ++j) {
      for (size_t x = 0; x < perm.size(); ++x) out[j][x] = y[j][perm[x]];
    }
    return out;
  };
  std::vector<NttPoly> rows;
  if (type == kBase) {
    for (const auto& perm : perms) rows.push_back(permute(key, perm));
  } else if (type == kFull) {
    for (size_t k = 0; k < (size_t{1} << perms.size()); ++k) {
      NttPoly y = key;
      for (size_t bit = 0; bit < perms.size(); ++bit) {
        if ((k >> bit) & 1) y = permute(y, perms[bit]);
      }
      rows.push_back(y);
    }
  } else if (type == kIdentity) {
    rows.push_back(key);
  } else {
    NttPoly square = key;
    for (size_t j = 0; j < key.size(); ++j) {
      const __int128 q = chain.primes[j];
      for (auto& v : square[j]) v = static_cast<int64_t>(static_cast<__int128>(v) * v % q);
    }
    rows = {key, square};
  }
  return rows;
}

// The base permutation rows the scheme uses: all but the first for CKKS.
std::vector<std::vector<int64_t>> used_perm_rows(const morvane_proto::Context& ctx_msg) {
  const at::Tensor table =
      serialization::holder_to_tensor(ctx_msg.params().perms_base_crt().new_idxs());
  std::vector<std::vector<int64_t>> rows;
  for (int64_t r = ctx_msg.is_ckks() ? 1 : 0; r < table.size(0); ++r)
    rows.push_back(values(table[r]));
  return rows;
}

Chain chain_of(const morvane_proto::Context& ctx_msg) {
  return test_support::chain_of(
      serialization::holder_to_tensor(ctx_msg.init_state().crt_state().mod_state().active_q_list()),
      serialization::holder_to_tensor(ctx_msg.init_state().crt_state().active_psi_arr()));
}

// Every key type of both schemes: b - a·s - (gadget row × material) is zero
// modulo each prime without noise; with noise it is one small integer per
// coefficient, the same for every prime, a multiple of t for RBGV.
TEST(GenerateKey, EveryKeyEncryptsItsMaterialUnderTheSecretKey) {
  struct Case {
    const char* name;
    ContextOptions options;
  };
  const std::vector<Case> cases = {
      {"ckks", options_for(true)},
      {"rbgv", options_for(false)},
      {"ckks two rows, three primes, one digit", options_for(true, 2, 0, 3, 1)},
      {"rbgv two rows, one prime, three digits", options_for(false, 2, 0, 1, 3)},
      {"ckks with noise", options_for(true, 3, 3)},
      {"rbgv with noise", options_for(false, 3, 3)},
  };
  for (const Case& c : cases) {
    const ContextOptions& o = c.options;
    const morvane_proto::Context ctx_msg = test_support::build_context(o);
    const Chain chain = chain_of(ctx_msg);
    const KeyRun r = run({kBase, kFull, kIdentity, kSquare}, o);
    EXPECT_EQ(r.output, lines(4)) << c.name;

    const NttPoly key = test_support::key_ntt_direct(values(tensor_of(r.result.sk)), chain);
    const auto perms = used_perm_rows(ctx_msg);
    const auto gadget = test_support::builder_gadget(o.g_exp, o.g_base_bits, chain.primes);
    const std::map<int, Key> keys = keys_of(r.result.aux_keys, o.is_ckks);
    ASSERT_EQ(keys.size(), 4u) << c.name;
    const int64_t factor = o.is_ckks ? 1 : o.t;
    const int64_t bound = static_cast<int64_t>(std::ceil(6.77 * o.err_std));

    for (const auto& [type, k] : keys) {
      const std::vector<NttPoly> rows = expected_material(type, key, perms, chain);
      const int64_t K = static_cast<int64_t>(rows.size());
      const int64_t L = o.num_primes;
      const std::vector<int64_t> shape = type == kBase
                                             ? std::vector<int64_t>{K, o.n, L, o.g_exp, L}
                                             : std::vector<int64_t>{o.n, K, L, o.g_exp, L};
      const at::Tensor a = k.a(), b = k.b();
      ASSERT_EQ(a.sizes().vec(), shape) << c.name << " type " << type;
      ASSERT_EQ(b.sizes().vec(), shape) << c.name << " type " << type;
      for (const at::Tensor& t : {a, b}) {
        const std::vector<int64_t> v = values(t);
        for (size_t at = 0; at < v.size(); ++at) {
          ASSERT_TRUE(v[at] >= 0 && v[at] < chain.primes[at % L]) << c.name << " type " << type;
        }
      }
      const auto noise = test_support::gadget_noise(a, b, key, rows, gadget, chain, type == kBase);
      bool any_nonzero = false;
      for (int64_t row = 0; row < K; ++row) {
        for (int64_t i = 0; i < L; ++i) {
          for (int64_t d = 0; d < o.g_exp; ++d) {
            for (int64_t x = 0; x < o.n; ++x) {
              const int64_t e = noise.at(row, i, d, 0, x);
              for (int64_t j = 1; j < L; ++j) ASSERT_EQ(noise.at(row, i, d, j, x), e) << c.name;
              ASSERT_EQ(e % factor, 0) << c.name << " type " << type;
              ASSERT_LE(std::abs(e / factor), bound) << c.name << " type " << type;
              any_nonzero = any_nonzero || e != 0;
            }
          }
        }
      }
      EXPECT_EQ(any_nonzero, o.err_std != 0) << c.name << " type " << type;
    }
  }
}

// The two key forms: int64 [n, L], the direct transform of the int64 [n]
// binary coefficients.
TEST(GenerateKey, SecretKeyFormsAgree) {
  for (bool is_ckks : {true, false}) {
    const ContextOptions o = options_for(is_ckks, 3, 0, 3);
    const KeyRun r = run({}, o);
    const at::Tensor ntt = tensor_of(r.result.sk_ntt);
    const at::Tensor s = tensor_of(r.result.sk);
    ASSERT_EQ(ntt.scalar_type(), at::kLong);
    ASSERT_EQ(s.scalar_type(), at::kLong);
    ASSERT_EQ(ntt.sizes().vec(), (std::vector<int64_t>{16, 3}));
    ASSERT_EQ(s.sizes().vec(), (std::vector<int64_t>{16}));
    for (int64_t v : values(s)) ASSERT_TRUE(v == 0 || v == 1);
    const Chain chain = chain_of(test_support::build_context(o));
    const NttPoly expected = test_support::key_ntt_direct(values(s), chain);
    for (int64_t j = 0; j < 3; ++j) EXPECT_EQ(values(ntt.select(1, j)), expected[j]);
  }
}

// Shape fields [K, n] on axis 1 (also for the base key, whose tensors list
// the rows first), the scale 1.0 whatever the context's, correction factor 1,
// and a copy of the initial state.
TEST(GenerateKey, KeysCarryTheirShapeScaleAndState) {
  for (bool is_ckks : {true, false}) {
    ContextOptions o = options_for(is_ckks);
    o.pt_scale = int64_t{1} << 30;
    const morvane_proto::Context ctx_msg = test_support::build_context(o);
    const KeyRun r = run({kBase, kFull, kIdentity, kSquare}, o);
    const std::map<int, int64_t> rows = {
        {kBase, is_ckks ? 2 : 3}, {kFull, is_ckks ? 4 : 8}, {kIdentity, 1}, {kSquare, 2}};
    for (const auto& [type, k] : keys_of(r.result.aux_keys, is_ckks)) {
      const int64_t K = rows.at(type);
      const morvane_proto::PtShape& shape = k.ct.pt_shape();
      EXPECT_EQ(shape.internal_n(), 16);
      EXPECT_EQ(std::vector<int64_t>(shape.external_shape().begin(), shape.external_shape().end()),
                (std::vector<int64_t>{K, 16}));
      EXPECT_EQ(std::vector<int64_t>(shape.internal_shape().begin(), shape.internal_shape().end()),
                (std::vector<int64_t>{K, 1, 1, 16}));
      EXPECT_EQ(std::vector<int64_t>(shape.intermediate_shape().begin(),
                                     shape.intermediate_shape().end()),
                (std::vector<int64_t>{K, 1, 16, 1}));
      EXPECT_EQ(shape.n_axis_external(), 1);
      if (is_ckks) {
        EXPECT_EQ(k.pt_scale, (std::vector<double>{1.0}));
      } else {
        EXPECT_EQ(k.correction_factor, 1);
      }
      ASSERT_TRUE(k.ct.has_state());
      EXPECT_TRUE(MessageDifferencer::Equals(k.ct.state(), ctx_msg.init_state()))
          << "is_ckks " << is_ckks << " type " << type;
    }
  }
}

// One key and one sampling line per entry, in request order; a repeat is made
// again and written once; the fields go out in field-number order; the shapes
// do not depend on the order.
TEST(GenerateKey, RequestOrderRepeatsAndEmptyLists) {
  struct Case {
    const char* name;
    std::vector<int> types;
    std::vector<int> wire;  // field numbers of the key message, in order
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"square then base", {kSquare, kBase}, {1, 4}},
      {"identity twice", {kIdentity, kIdentity}, {3}},
      {"identity then square", {kIdentity, kSquare}, {3, 4}},
      {"square then identity", {kSquare, kIdentity}, {3, 4}},
      {"full, base, full", {kFull, kBase, kFull}, {1, 2}},
  };
  for (bool is_ckks : {true, false}) {
    for (const Case& c : cases) {
      const KeyRun r = run(c.types, options_for(is_ckks));
      EXPECT_EQ(r.output, lines(static_cast<int>(c.types.size()))) << c.name;
      EXPECT_EQ(wire_fields(r.result.aux_keys), c.wire) << c.name;
      if (c.types.empty()) EXPECT_EQ(r.result.aux_keys, "");
      for (const auto& [type, k] : keys_of(r.result.aux_keys, is_ckks)) {
        // Written once: one scale, two shape entries, fields read back whole.
        EXPECT_EQ(k.ct.pt_shape().external_shape_size(), 2) << c.name;
        if (is_ckks) EXPECT_EQ(k.pt_scale.size(), 1u) << c.name;
        const int64_t rows = type == kIdentity ? 1 : type == kSquare ? 2 : 0;
        if (rows) EXPECT_EQ(k.a().size(1), rows) << c.name;
      }
    }
  }
}

std::string invalid_key_type_error(const std::vector<int>& types, bool is_ckks,
                                   std::string* output) {
  const std::string context = test_support::build_context_bytes(options_for(is_ckks));
  StdoutCapture capture;
  std::string what = "no error";
  try {
    generate_key_impl(description(types), context);
  } catch (const std::invalid_argument& e) {
    what = e.what();
  }
  *output = capture.finish();
  return what;
}

// An unknown type stops the call when the loop reaches it, after the keys
// before it were made.
TEST(GenerateKey, UnknownKeyTypeIsRefusedAfterTheEarlierKeys) {
  struct Case {
    const char* name;
    std::vector<int> types;
    int lines_before;
  };
  const std::vector<Case> cases = {
      {"base then 7", {kBase, 7}, 1},
      {"negative first", {-1, kIdentity}, 0},
      {"4 after two keys", {kIdentity, kSquare, 4}, 2},
  };
  for (bool is_ckks : {true, false}) {
    for (const Case& c : cases) {
      std::string output;
      EXPECT_EQ(invalid_key_type_error(c.types, is_ckks, &output), "Invalid key type") << c.name;
      EXPECT_EQ(output, lines(c.lines_before)) << c.name;
    }
  }
}

// A table that leaves no base row: the base key is refused before anything is
// sampled; the full key is the one composition left, the key itself.
TEST(GenerateKey, TableWithoutUsableRows) {
  for (bool is_ckks : {true, false}) {
    const ContextOptions o = options_for(is_ckks, is_ckks ? 1 : 0);
    const std::string context = test_support::build_context_bytes(o);
    StdoutCapture capture;
    try {
      generate_key_impl(description({kBase}), context);
      ADD_FAILURE() << "no error, is_ckks " << is_ckks;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "The base key needs at least one base permutation row");
    }
    EXPECT_EQ(capture.finish(), "");

    const KeyRun r = run({kFull}, o);
    const Chain chain = chain_of(test_support::build_context(o));
    const NttPoly key = test_support::key_ntt_direct(values(tensor_of(r.result.sk)), chain);
    const Key full = keys_of(r.result.aux_keys, is_ckks).at(kFull);
    ASSERT_EQ(full.a().sizes().vec(), (std::vector<int64_t>{16, 1, 2, 2, 2}));
    const auto noise = test_support::gadget_noise(
        full.a(), full.b(), key, {key},
        test_support::builder_gadget(2, o.g_base_bits, chain.primes), chain, false);
    for (int64_t v : noise.values) ASSERT_EQ(v, 0);
  }
}

}  // namespace
