// The gadget-and-CRT variants: b = a·s + noise + B·m checked against direct
// evaluation (zero noise exactly; with noise one small integer per
// coefficient, the same for every prime, a multiple of t for RBGV), the
// shapes, the residue ranges, the sampling line, the untouched context, the
// operations each part keeps, and the slice.
#include "encryption_schemes/gadget_crt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "support/context_builder.h"
#include "support/gadget_oracle.h"
#include "support/residue_oracle.h"
#include "support/stdout_capture.h"

namespace {

using at::indexing::Slice;
using context_utils::Context;
using encryption_schemes::_CKKS;
using encryption_schemes::_CKKS_G_CRT;
using encryption_schemes::_EncryptionScheme_G_CRT;
using encryption_schemes::_RBGV;
using encryption_schemes::_RBGV_G_CRT;
using encryption_schemes::Ciphertext;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::PtShape;
using encryption_schemes::RBGV_Ciphertext;
using test_support::Chain;
using test_support::NttPoly;
using test_support::StdoutCapture;

const char kSamplingLine[] = "AbstractEncryptionScheme::_sample_randomness\n";
constexpr int kBaseBits = 20;

struct GadgetSetup {
  bool is_ckks = true;
  int n = 16;
  int num_primes = 2;
  int g_exp = 2;
  int err_std = 0;
};

test_support::ContextOptions options_of(const GadgetSetup& s) {
  test_support::ContextOptions options;
  options.is_ckks = s.is_ckks;
  options.n = s.n;
  options.num_primes = s.num_primes;
  options.g_exp = s.g_exp;
  options.g_base_bits = kBaseBits;
  options.err_std = s.err_std;
  return options;
}

std::vector<int64_t> values(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

Chain chain_of(const Context& ctx) { return test_support::chain_of(ctx.init_state); }

// A random binary key and its NTT form by direct evaluation, as a tensor [n, L].
struct Key {
  std::vector<int64_t> coefficients;
  NttPoly ntt;
  at::Tensor ntt_tensor;
};

Key random_key(const Chain& chain) {
  Key key;
  const at::Tensor s = at::randint(0, 2, {chain.n}, at::kLong);
  key.coefficients = values(s);
  key.ntt = test_support::key_ntt_direct(key.coefficients, chain);
  const int64_t L = static_cast<int64_t>(chain.primes.size());
  key.ntt_tensor = at::empty({chain.n, L}, at::kLong);
  for (int64_t j = 0; j < L; ++j) {
    for (int64_t x = 0; x < chain.n; ++x) key.ntt_tensor[x][j] = key.ntt[j][x];
  }
  return key;
}

// K rows of random residues: rows[k][j][x] in [0, q_j), and the tensor [K, n, L].
std::pair<std::vector<NttPoly>, at::Tensor> random_material(int64_t K, const Chain& chain) {
  const int64_t L = static_cast<int64_t>(chain.primes.size());
  at::Tensor m = at::empty({K, chain.n, L}, at::kLong);
  std::vector<NttPoly> rows(K, NttPoly(L, std::vector<int64_t>(chain.n)));
  for (int64_t j = 0; j < L; ++j) {
    const at::Tensor column = at::randint(0, chain.primes[j], {K, chain.n}, at::kLong);
    m.select(-1, j).copy_(column);
    const std::vector<int64_t> v = values(column);
    for (int64_t k = 0; k < K; ++k) {
      for (int64_t x = 0; x < chain.n; ++x) rows[k][j][x] = v[k * chain.n + x];
    }
  }
  return {rows, m};
}

// Encrypts m [K, n, L] through the scheme part's wrapper, as key generation does.
Ciphertext encrypt(const Context& ctx, const at::Tensor& key, const at::Tensor& m) {
  const PtShape shape(ctx.params.n, {m.size(0), m.size(1)}, 1);
  if (ctx.is_ckks) {
    _CKKS_G_CRT scheme;
    _CKKS& part = scheme;
    return part.init_ckks_ciphertext(ctx, key, m, shape, ctx.init_state, std::vector<double>{1.0},
                                     false);
  }
  _RBGV_G_CRT scheme;
  _RBGV& part = scheme;
  return part.init_rbgv_ciphertext(ctx, key, m, shape, ctx.init_state, std::nullopt, false);
}

void expect_residues_in_range(const at::Tensor& t, const Chain& chain, const std::string& what) {
  const int64_t L = static_cast<int64_t>(chain.primes.size());
  const std::vector<int64_t> v = values(t);
  for (size_t at = 0; at < v.size(); ++at) {
    const int64_t q = chain.primes[at % L];
    ASSERT_TRUE(v[at] >= 0 && v[at] < q) << what << " entry " << at << " = " << v[at];
  }
}

// Without noise b - a·s is exactly the gadget row times the key material,
// for both schemes, one or several key rows, primes and gadget digits.
TEST(GadgetEncryption, ZeroNoiseLeavesExactlyTheGadgetTimesTheMaterial) {
  struct Case {
    const char* name;
    GadgetSetup setup;
    int64_t rows;
  };
  const std::vector<Case> cases = {
      {"ckks one row", {true, 16, 2, 2, 0}, 1},
      {"ckks three rows, three primes, three digits", {true, 16, 3, 3, 0}, 3},
      {"ckks one prime one digit", {true, 8, 1, 1, 0}, 2},
      {"rbgv one row", {false, 16, 2, 2, 0}, 1},
      {"rbgv four rows, three primes", {false, 16, 3, 2, 0}, 4},
  };
  for (const Case& c : cases) {
    const Context ctx(test_support::build_context_bytes(options_of(c.setup)));
    const Chain chain = chain_of(ctx);
    const Key key = random_key(chain);
    auto [rows, m] = random_material(c.rows, chain);
    StdoutCapture capture;
    const Ciphertext ct = encrypt(ctx, key.ntt_tensor, m);
    EXPECT_EQ(capture.finish(), kSamplingLine) << c.name;

    const int64_t L = c.setup.num_primes;
    const std::vector<int64_t> shape = {c.setup.n, c.rows, L, c.setup.g_exp, L};
    EXPECT_EQ(ct.a.sizes().vec(), shape) << c.name;
    EXPECT_EQ(ct.b.sizes().vec(), shape) << c.name;
    expect_residues_in_range(ct.a, chain, c.name);
    expect_residues_in_range(ct.b, chain, c.name);
    const auto gadget = test_support::builder_gadget(c.setup.g_exp, kBaseBits, chain.primes);
    const auto noise = test_support::gadget_noise(ct.a, ct.b, key.ntt, rows, gadget, chain, false);
    for (int64_t v : noise.values) ASSERT_EQ(v, 0) << c.name;
  }
}

// With noise, each coefficient of b - a·s - B·m is one small integer, the
// same modulo every prime: e for CKKS, t·e for RBGV.
TEST(GadgetEncryption, NoiseIsOneSmallIntegerPerCoefficientTimesTForRbgv) {
  constexpr int kErrStd = 3;
  const int64_t bound = static_cast<int64_t>(std::ceil(6.77 * kErrStd));
  for (bool is_ckks : {true, false}) {
    const GadgetSetup setup{is_ckks, 16, 3, 2, kErrStd};
    const test_support::ContextOptions options = options_of(setup);
    const Context ctx(test_support::build_context_bytes(options));
    const Chain chain = chain_of(ctx);
    const Key key = random_key(chain);
    auto [rows, m] = random_material(2, chain);
    StdoutCapture capture;
    const Ciphertext ct = encrypt(ctx, key.ntt_tensor, m);
    capture.finish();
    expect_residues_in_range(ct.b, chain, "b");
    const auto noise = test_support::gadget_noise(
        ct.a, ct.b, key.ntt, rows, test_support::builder_gadget(2, kBaseBits, chain.primes), chain,
        false);
    const int64_t factor = is_ckks ? 1 : options.t;
    bool any_nonzero = false;
    for (int64_t k = 0; k < 2; ++k) {
      for (int64_t i = 0; i < 3; ++i) {
        for (int64_t d = 0; d < 2; ++d) {
          for (int64_t x = 0; x < 16; ++x) {
            const int64_t e = noise.at(k, i, d, 0, x);
            for (int64_t j = 1; j < 3; ++j) ASSERT_EQ(noise.at(k, i, d, j, x), e);
            ASSERT_EQ(e % factor, 0) << "is_ckks " << is_ckks;
            ASSERT_LE(std::abs(e / factor), bound);
            any_nonzero = any_nonzero || e != 0;
          }
        }
      }
    }
    EXPECT_TRUE(any_nonzero) << "is_ckks " << is_ckks;
  }
}

// Two encryptions under one context see the same gadget, and the context's
// gadget vector and prime list keep their values.
TEST(GadgetEncryption, LeavesTheContextAsItWas) {
  const Context ctx(test_support::build_context_bytes(options_of({true, 16, 2, 2, 0})));
  const at::Tensor g_vec_before = ctx.params.g_params.g_vec.clone();
  const at::Tensor q_before = ctx.init_state.mod_state.active_q_list.clone();
  const Chain chain = chain_of(ctx);
  const Key key = random_key(chain);
  const auto gadget = test_support::builder_gadget(2, kBaseBits, chain.primes);
  StdoutCapture capture;
  for (int round = 0; round < 2; ++round) {
    auto [rows, m] = random_material(2, chain);
    const Ciphertext ct = encrypt(ctx, key.ntt_tensor, m);
    const auto noise = test_support::gadget_noise(ct.a, ct.b, key.ntt, rows, gadget, chain, false);
    for (int64_t v : noise.values) ASSERT_EQ(v, 0) << "round " << round;
  }
  EXPECT_EQ(capture.finish(), std::string(kSamplingLine) + kSamplingLine);
  EXPECT_TRUE(at::equal(ctx.params.g_params.g_vec, g_vec_before));
  EXPECT_TRUE(at::equal(ctx.init_state.mod_state.active_q_list, q_before));
}

// The randomness keeps block 0 and suffix 0 of a layout with more of them,
// and takes L from the given state.
TEST(GadgetRandomness, ShapeIsCoefficientsKeyRowsDigitsPrimes) {
  const Context ctx(test_support::build_context_bytes(options_of({true, 16, 3, 2, 0})));
  const Context two_primes(test_support::build_context_bytes(options_of({true, 16, 2, 2, 0})));
  struct Case {
    const char* name;
    PtShape shape;
    std::optional<context_utils::State> state;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"three key rows", PtShape(16, {3, 16}, 1), std::nullopt, {16, 3, 3, 2, 3}},
      {"two blocks", PtShape(16, {2, 32}, 1), std::nullopt, {16, 2, 3, 2, 3}},
      {"given state", PtShape(16, {1, 16}, 1), two_primes.init_state, {16, 1, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    StdoutCapture capture;
    auto [a, e] = _CKKS_G_CRT().sample_randomness(ctx, c.shape, c.state);
    EXPECT_EQ(capture.finish(), kSamplingLine) << c.name;
    EXPECT_EQ(a.sizes().vec(), c.expected) << c.name;
    EXPECT_EQ(e.sizes().vec(), c.expected) << c.name;
  }
}

// A digit count the gadget (2 digits) cannot meet is refused before any
// randomness is drawn, however large; a count of 1 or 2 still samples.
TEST(GadgetRandomness, DigitCountTheGadgetCannotMeetIsRefusedBeforeSampling) {
  for (const int32_t digits : {1, 2, 3, 342654}) {
    morvane_proto::Context msg = test_support::build_context(options_of({false, 8, 2, 2, 0}));
    msg.mutable_params()->mutable_pt_g_params()->set_g_exp(digits);
    const Context ctx(msg.SerializeAsString());
    StdoutCapture capture;
    const bool meets = digits <= 2;
    if (meets) {
      auto [a, e] = _RBGV_G_CRT().sample_randomness(ctx, PtShape(8, {1, 8}, 1), std::nullopt);
      EXPECT_EQ(a.size(3), digits);
    } else {
      EXPECT_THROW(_RBGV_G_CRT().sample_randomness(ctx, PtShape(8, {1, 8}, 1), std::nullopt),
                   std::runtime_error)
          << digits;
    }
    EXPECT_EQ(capture.finish(), meets ? kSamplingLine : "") << digits;
  }
}

// Through the scheme part, encoding is that scheme's own; through the gadget
// part it is the interface's default, which refuses.
TEST(GadgetSchemes, EachPartKeepsItsOwnEncoding) {
  const Context ckks_ctx(test_support::build_context_bytes(options_of({true, 16, 2, 2, 0})));
  const Context rbgv_ctx(test_support::build_context_bytes(options_of({false, 16, 2, 2, 0})));
  const at::Tensor slots = at::arange(8, at::kDouble).reshape({1, 8});
  _CKKS_G_CRT ckks_g;
  EXPECT_TRUE(at::equal(static_cast<_CKKS&>(ckks_g).encode(ckks_ctx, slots, std::nullopt),
                        _CKKS().encode(ckks_ctx, slots, std::nullopt)));
  EXPECT_THROW(static_cast<_EncryptionScheme_G_CRT&>(ckks_g).encode(ckks_ctx, slots, std::nullopt),
               std::logic_error);

  const at::Tensor int_slots = at::arange(16, at::kLong).reshape({1, 16});
  _RBGV_G_CRT rbgv_g;
  EXPECT_TRUE(
      at::equal(static_cast<_RBGV&>(rbgv_g).encode(rbgv_ctx, int_slots.clone(), std::nullopt),
                _RBGV().encode(rbgv_ctx, int_slots.clone(), std::nullopt)));
  EXPECT_THROW(
      static_cast<_EncryptionScheme_G_CRT&>(rbgv_g).decode(rbgv_ctx, int_slots, std::nullopt),
      std::logic_error);
}

// The slice applies to the last axis and again to the fourth from the end
// (the key rows of [n, K, L, g, L]); the result keeps the ciphertext's class.
TEST(GadgetSlice, SlicesThePrimeAxisAndTheFourthAxisFromTheEnd) {
  const int64_t n = 4, K = 3, L = 3, g = 2;
  const at::Tensor a = at::arange(n * K * L * g * L, at::kLong).reshape({n, K, L, g, L});
  const at::Tensor b = a + 1000;
  const CKKS_Ciphertext ct(a, b, PtShape(4, {K, n}, 1), context_utils::State(), {1.0, 2.0});
  _CKKS_G_CRT scheme;
  _EncryptionScheme_G_CRT& gadget = scheme;

  const auto full = gadget.get_ct_slice(ct, Slice());
  EXPECT_TRUE(at::equal(full->a, a));
  EXPECT_TRUE(at::equal(full->b, b));

  const auto part = gadget.get_ct_slice(ct, Slice(1, 3));
  ASSERT_EQ(part->a.sizes().vec(), (std::vector<int64_t>{n, 2, L, g, 2}));
  for (int64_t x = 0; x < n; ++x) {
    for (int64_t k = 0; k < 2; ++k) {
      for (int64_t i = 0; i < L; ++i) {
        for (int64_t d = 0; d < g; ++d) {
          for (int64_t j = 0; j < 2; ++j) {
            const int64_t source = (((x * K + k + 1) * L + i) * g + d) * L + j + 1;
            ASSERT_EQ(part->a[x][k][i][d][j].item<int64_t>(), source);
            ASSERT_EQ(part->b[x][k][i][d][j].item<int64_t>(), source + 1000);
          }
        }
      }
    }
  }
  const auto* as_ckks = dynamic_cast<const CKKS_Ciphertext*>(part.get());
  ASSERT_NE(as_ckks, nullptr);
  EXPECT_EQ(as_ckks->pt_scale, (std::vector<double>{1.0, 2.0}));
}

}  // namespace
