// The scheme interface: the randomness of one encryption (its line on file
// descriptor 1, shapes, ranges, the error in the NTT domain), the secret key's
// two forms against direct evaluation, the common encryption step and the
// generic decryption through test schemes, and the default bodies.
#include "encryption_schemes/scheme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "support/context_builder.h"
#include "support/residue_oracle.h"
#include "support/stdout_capture.h"

namespace {

using context_utils::Context;
using context_utils::State;
using encryption_schemes::AbstractCiphertextInitializer;
using encryption_schemes::AbstractEncryptionScheme;
using encryption_schemes::Ciphertext;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::PtShape;
using test_support::Chain;
using test_support::chain_of;
using test_support::StdoutCapture;

const char kSamplingLine[] = "AbstractEncryptionScheme::_sample_randomness\n";

// A CKKS test context of n coefficients over primes of the given sizes
// (the builder's default sizes when none are given).
Context make_context(int n = 16, int num_primes = 2, int err_std = 0,
                     std::vector<int> prime_bits = {}) {
  test_support::ContextOptions options;
  options.n = n;
  options.num_primes = num_primes;
  options.err_std = err_std;
  options.prime_bits = prime_bits;
  return Context(test_support::build_context_bytes(options));
}

std::vector<int64_t> values(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

// Column l of a [..., L] tensor, flattened.
std::vector<int64_t> column(const at::Tensor& t, int64_t l) { return values(t.select(-1, l)); }

std::vector<int64_t> shape_of(const at::Tensor& t) { return t.sizes().vec(); }

TEST(SampleRandomness, WritesOneLineOnDescriptorOneBeforeSampling) {
  const Context ctx = make_context();
  const PtShape shape(8, {3, 5});
  StdoutCapture capture;
  AbstractEncryptionScheme().sample_randomness(ctx, shape, std::nullopt);
  EXPECT_EQ(capture.finish(), kSamplingLine);
}

TEST(SampleRandomness, LineIsWrittenEvenWhenSamplingFails) {
  const Context ctx = make_context();
  PtShape empty;  // no internal layout: refused after the line
  StdoutCapture capture;
  EXPECT_THROW(AbstractEncryptionScheme::_sample_randomness(ctx, ctx.init_state, empty, {}, -2),
               std::invalid_argument);
  EXPECT_EQ(capture.finish(), kSamplingLine);
}

// The slot axis is n even when the shape has n/2 slots; a and e have the same
// shape with one residue per prime last.
TEST(SampleRandomness, ShapesTakeTheSlotAxisFromTheContext) {
  const Context ctx = make_context(16, 2, 0);
  struct Case {
    const char* name;
    PtShape shape;
    std::vector<int64_t> extra;
    int32_t axis;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"half slots", PtShape(8, {3, 9}), {}, -2, {3, 2, 1, 16, 2}},
      {"full slots", PtShape(16, {2, 16, 3}), {}, -2, {2, 1, 3, 16, 2}},
      {"extra axes", PtShape(16, {4, 16}, 1), {2, 3}, -4, {4, 1, 1, 16, 2, 3, 2}},
  };
  for (const Case& c : cases) {
    StdoutCapture capture;
    auto [a, e] =
        AbstractEncryptionScheme::_sample_randomness(ctx, ctx.init_state, c.shape, c.extra, c.axis);
    capture.finish();
    EXPECT_EQ(shape_of(a), c.expected) << c.name;
    EXPECT_EQ(shape_of(e), c.expected) << c.name;
    EXPECT_EQ(a.scalar_type(), at::kLong) << c.name;
    EXPECT_EQ(e.scalar_type(), at::kLong) << c.name;
  }
}

// Each column is uniform below its own prime: a 60-bit column reaches far
// beyond 2^31, a 31-bit one stays below its prime.
TEST(SampleRandomness, EachColumnIsDrawnBelowItsPrime) {
  const Context ctx = make_context(64, 3, 0, {60, 31, 40});
  const Chain chain = chain_of(ctx.init_state);
  StdoutCapture capture;
  auto [a, e] = AbstractEncryptionScheme().sample_randomness(ctx, PtShape(64, {4, 64}), std::nullopt);
  capture.finish();
  for (int64_t l = 0; l < 3; ++l) {
    const std::vector<int64_t> col = column(a, l);
    const int64_t q = chain.primes[l];
    int64_t largest = 0;
    for (int64_t v : col) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, q);
      largest = std::max(largest, v);
    }
    // 256 draws: the largest lies in the top 1/16 of the range with
    // probability 1 - (15/16)^256, beyond any flakiness.
    EXPECT_GT(largest, q - q / 16) << "prime " << l;
  }
}

// The sampler follows the size of the prime in the mod state's list (which
// need not be the transform's list): 2^31 - 1 and 5 by the bounded
// generator, 2^31 by rejection on 64-bit words.
TEST(SampleRandomness, PrimesOnBothSidesOfTwoToThe31) {
  const Context ctx = make_context(16, 3, 0, {60, 31, 40});
  State state = ctx.init_state;
  state.mod_state.active_q_list =
      at::tensor(std::vector<int64_t>{2147483647, 2147483648LL, 5}, at::kLong);
  StdoutCapture capture;
  auto [a, e] =
      AbstractEncryptionScheme::_sample_randomness(ctx, state, PtShape(16, {8, 16}), {}, -2);
  capture.finish();
  const std::vector<int64_t> bounds = {2147483647, 2147483648LL, 5};
  for (int64_t l = 0; l < 3; ++l) {
    for (int64_t v : column(a, l)) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, bounds[l]);
    }
  }
  std::vector<bool> seen(5, false);
  for (int64_t v : column(a, 2)) seen[v] = true;
  EXPECT_EQ(seen, std::vector<bool>(5, true));
}

// A count beyond the prime list fails in the list's indexing.
TEST(SampleRandomness, CountBeyondThePrimeListFails) {
  const Context ctx = make_context();
  State state = ctx.init_state;
  state.mod_state.active_len_q_list = 3;
  StdoutCapture capture;
  EXPECT_THROW(AbstractEncryptionScheme::_sample_randomness(ctx, state, PtShape(8, {8}), {}, -2),
               c10::Error);
  capture.finish();
}

// e is the NTT of one rounded error polynomial per position: every prime
// holds the same small integers, zero without noise, within 6.77 sigma.
TEST(SampleRandomness, ErrorIsOneSmallIntegerPolynomialInTheNttDomain) {
  for (int err_std : {0, 3}) {
    const Context ctx =
        make_context(32, 2, err_std, {60, 31});
    const Chain chain = chain_of(ctx.init_state);
    StdoutCapture capture;
    auto [a, e] = AbstractEncryptionScheme().sample_randomness(ctx, PtShape(16, {2, 16}), std::nullopt);
    capture.finish();
    const int64_t bound = static_cast<int64_t>(std::ceil(6.77 * err_std));
    const at::Tensor rows = e.reshape({-1, 32, 2});
    bool any_nonzero = false;
    for (int64_t p = 0; p < rows.size(0); ++p) {
      std::vector<std::vector<int64_t>> centred;
      for (int64_t l = 0; l < 2; ++l) {
        const int64_t q = chain.primes[l];
        std::vector<int64_t> coeffs =
            test_support::intt_direct(column(rows[p], l), chain.roots[l], q);
        for (int64_t& c : coeffs) {
          if (c > q / 2) c -= q;
        }
        centred.push_back(coeffs);
      }
      EXPECT_EQ(centred[0], centred[1]) << "err_std " << err_std;
      for (int64_t c : centred[0]) {
        EXPECT_LE(std::abs(c), bound) << "err_std " << err_std;
        any_nonzero = any_nonzero || c != 0;
      }
    }
    EXPECT_EQ(any_nonzero, err_std != 0);
  }
}

TEST(SampleRandomness, UsesTheGivenStateElseTheInitialOne) {
  const Context ctx = make_context(16, 3, 0);
  const Context one_prime = make_context(16, 1, 0);
  StdoutCapture capture;
  auto [a_default, e_default] =
      AbstractEncryptionScheme().sample_randomness(ctx, PtShape(16, {16}), std::nullopt);
  auto [a_given, e_given] =
      AbstractEncryptionScheme().sample_randomness(ctx, PtShape(16, {16}), one_prime.init_state);
  EXPECT_EQ(capture.finish(), std::string(kSamplingLine) + kSamplingLine);
  EXPECT_EQ(a_default.size(-1), 3);
  EXPECT_EQ(a_given.size(-1), 1);
  EXPECT_EQ(e_given.size(-1), 1);
}

// The NTT form is the direct transform of the coefficient form, which stays
// binary and untransformed, also with one prime (where the transform could
// work in the key's own storage).
TEST(GenSk, NttFormIsTheTransformOfTheBinaryKey) {
  for (int num_primes : {1, 2, 3}) {
    const Context ctx = make_context(64, num_primes, 0);
    const Chain chain = chain_of(ctx.init_state);
    auto [ntt, s] = AbstractEncryptionScheme().gen_sk(ctx, std::nullopt);
    ASSERT_EQ(shape_of(s), (std::vector<int64_t>{64}));
    ASSERT_EQ(shape_of(ntt), (std::vector<int64_t>{64, num_primes}));
    const std::vector<int64_t> key = values(s);
    int64_t ones = 0;
    for (int64_t v : key) {
      ASSERT_TRUE(v == 0 || v == 1);
      ones += v;
    }
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, 64);
    for (int64_t l = 0; l < num_primes; ++l) {
      EXPECT_EQ(column(ntt, l), test_support::ntt_direct(key, chain.roots[l], chain.primes[l]))
          << num_primes << " primes, column " << l;
    }
  }
}

// A context whose n its transform does not cover fails as the transform would
// (RuntimeError), but before a single value is drawn: a huge claimed n costs
// nothing.
TEST(GenSk, CoefficientCountTheTransformDoesNotCoverIsRefusedBeforeDrawing) {
  Context claims_more = make_context(16, 2, 0);
  claims_more.params.n = 1 << 30;
  Context table_too_narrow = make_context(16, 2, 0);
  table_too_narrow.init_state.crt_state.active_psi_arr =
      table_too_narrow.init_state.crt_state.active_psi_arr.narrow(1, 0, 8);
  for (const Context* ctx : {&claims_more, &table_too_narrow}) {
    EXPECT_THROW(AbstractEncryptionScheme().gen_sk(*ctx, std::nullopt), c10::Error);
    StdoutCapture capture;
    EXPECT_THROW(AbstractEncryptionScheme().sample_randomness(*ctx, PtShape(8, {3}), std::nullopt),
                 c10::Error);
    EXPECT_EQ(capture.finish(), kSamplingLine);
  }
}

TEST(GenSk, UsesTheGivenState) {
  const Context ctx = make_context(16, 3, 0);
  const Context other = make_context(16, 2, 0, {50, 40});
  const Chain chain = chain_of(other.init_state);
  auto [ntt, s] = AbstractEncryptionScheme::gen_sk(ctx, other.init_state);
  ASSERT_EQ(shape_of(ntt), (std::vector<int64_t>{16, 2}));
  for (int64_t l = 0; l < 2; ++l) {
    EXPECT_EQ(column(ntt, l), test_support::ntt_direct(values(s), chain.roots[l], chain.primes[l]));
  }
}

// A scheme whose _enc records what it was given and returns a + m, so that
// the common step's use of its own table can be observed.
class RecordingScheme : public AbstractCiphertextInitializer {
 public:
  at::Tensor _enc(const Context&, const State& state, at::Tensor m, const at::Tensor& sk,
                  const at::Tensor& a, const at::Tensor& e) override {
    seen_primes = state.mod_state.active_len_q_list;
    seen_m = m;
    seen_sk = sk;
    seen_e = e;
    return a + m.unsqueeze(-1);
  }
  int32_t seen_primes = -1;
  at::Tensor seen_m, seen_sk, seen_e;
};

TEST(InitCiphertext, SamplesAndEncryptsThroughTheObjectsOwnTable) {
  const Context ctx = make_context(16, 2, 0);
  const PtShape shape(16, {3, 16}, 1);
  const at::Tensor m = at::arange(48, at::kLong).reshape({3, 1, 1, 16});
  const at::Tensor sk = at::full({16, 2}, 7, at::kLong);
  RecordingScheme scheme;
  StdoutCapture capture;
  Ciphertext ct = scheme.init_ciphertext(ctx, sk, m, shape, std::nullopt, false);
  EXPECT_EQ(capture.finish(), kSamplingLine);
  EXPECT_EQ(scheme.seen_primes, 2);
  EXPECT_TRUE(scheme.seen_m.equal(m));
  EXPECT_TRUE(scheme.seen_sk.equal(sk));
  EXPECT_EQ(shape_of(scheme.seen_e), (std::vector<int64_t>{3, 1, 1, 16, 2}));
  EXPECT_TRUE(ct.b.equal(ct.a + m.unsqueeze(-1)));
  EXPECT_EQ(ct.pt_shape.internal_shape, shape.internal_shape);
  ASSERT_TRUE(ct.state.has_value());
  EXPECT_EQ(ct.state->mod_state.active_len_q_list, 2);
}

TEST(InitCiphertext, ReshapesAndCarriesTheGivenState) {
  const Context ctx = make_context(16, 3, 0);
  const Context one_prime = make_context(16, 1, 0);
  const PtShape shape(16, {2, 20});  // packs the axis of 20: two blocks, padded
  const at::Tensor m = at::arange(40, at::kLong).reshape({2, 20});
  RecordingScheme scheme;
  StdoutCapture capture;
  Ciphertext ct = scheme.init_ciphertext(ctx, at::zeros({16, 1}, at::kLong), m, shape,
                                         one_prime.init_state, true);
  capture.finish();
  EXPECT_EQ(scheme.seen_primes, 1);
  EXPECT_TRUE(scheme.seen_m.equal(encryption_schemes::to_internal_shape(m, shape)));
  EXPECT_EQ(shape_of(ct.a), (std::vector<int64_t>{2, 2, 1, 16, 1}));
  ASSERT_TRUE(ct.state.has_value());
  EXPECT_EQ(ct.state->mod_state.active_len_q_list, 1);
}

// A scheme whose raw decryption and decoding are marked, to follow the
// generic decryption: _dec's first tensor, decode without a scale list, then
// the external shape.
class MarkingScheme : public AbstractEncryptionScheme {
 public:
  std::pair<at::Tensor, at::Tensor> _dec(const Context&, const at::Tensor&, const Ciphertext& ct,
                                         bool) override {
    return {ct.b.select(-1, 0).to(at::kDouble), at::full({1}, -1, at::kLong)};
  }
  at::Tensor decode(const Context&, at::Tensor x,
                    std::optional<std::vector<double>> pt_scale) override {
    decoded_without_scales = !pt_scale.has_value();
    return x.slice(-1, 0, 8) * 10;  // 16 coefficients to 8 slots
  }
  bool decoded_without_scales = false;
};

TEST(GenericDec, DecodesTheRawValuesAndRestoresTheExternalShape) {
  const Context ctx = make_context(16, 1, 0);
  const PtShape shape(8, {3, 5});  // packs the axis of 5: internal [3, 1, 1, 8]
  const at::Tensor b = at::arange(48, at::kLong).reshape({3, 1, 1, 16, 1});
  Ciphertext ct(at::zeros_like(b), b, shape, ctx.init_state);
  const at::Tensor internal = b.select(-1, 0).slice(-1, 0, 8).to(at::kDouble) * 10;

  MarkingScheme scheme;
  EXPECT_TRUE(scheme.dec(ctx, at::zeros({16}, at::kLong), ct, false).equal(internal));
  EXPECT_TRUE(scheme.decoded_without_scales);
  const at::Tensor external = scheme.dec(ctx, at::zeros({16}, at::kLong), ct, true);
  EXPECT_EQ(shape_of(external), (std::vector<int64_t>{3, 5}));
  EXPECT_TRUE(external.equal(internal.reshape({3, 8}).slice(1, 0, 5)));

  // dec_raw: the raw values only, undecoded.
  const at::Tensor raw = b.select(-1, 0).to(at::kDouble);
  EXPECT_TRUE(scheme.dec_raw(ctx, at::zeros({16}, at::kLong), ct, false).equal(raw));
}

TEST(GetCtSlice, SlicesThePrimeAxisAndKeepsTheClass) {
  const Context ctx = make_context(16, 3, 0);
  const at::Tensor a = at::arange(96, at::kLong).reshape({2, 16, 3});
  CKKS_Ciphertext ct(a, a + 1000, PtShape(16, {2, 16}, 1), ctx.init_state, {2.0, 3.0});
  std::unique_ptr<Ciphertext> sliced =
      AbstractEncryptionScheme().get_ct_slice(ct, at::indexing::Slice(1, 3));
  EXPECT_TRUE(sliced->a.equal(a.slice(-1, 1, 3)));
  EXPECT_TRUE(sliced->b.equal((a + 1000).slice(-1, 1, 3)));
  auto* ckks = dynamic_cast<CKKS_Ciphertext*>(sliced.get());
  ASSERT_NE(ckks, nullptr);
  EXPECT_EQ(ckks->pt_scale, (std::vector<double>{2.0, 3.0}));
}

TEST(DefaultBodies, ThrowNotImplementedAndOnlyEncWritesALine) {
  const Context ctx = make_context();
  AbstractEncryptionScheme scheme;
  const at::Tensor t = at::zeros({16, 2}, at::kLong);
  Ciphertext ct(t, t, PtShape(8, {8}), ctx.init_state);
  auto expect_not_implemented = [](auto call, const std::string& expected_output) {
    StdoutCapture capture;
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "Not implemented");
    }
    EXPECT_EQ(capture.finish(), expected_output);
  };
  expect_not_implemented([&] { scheme._enc(ctx, ctx.init_state, t, t, t, t); },
                         "AbstractEncryptionScheme::_enc\n");
  expect_not_implemented([&] { scheme.encode(ctx, t, std::nullopt); }, "");
  expect_not_implemented([&] { scheme._dec(ctx, t, ct, true); }, "");
  expect_not_implemented([&] { scheme.decode(ctx, t, std::vector<double>{}); }, "");
  // The generic decryption reaches the default _dec.
  expect_not_implemented([&] { scheme.dec(ctx, t, ct, true); }, "");
}

}  // namespace
