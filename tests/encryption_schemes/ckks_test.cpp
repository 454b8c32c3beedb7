// CKKS against independent oracles: the embedding and its inverse as plain
// cosine sums, an independent decryptor (direct-evaluation transforms,
// Garner's CRT in 128 bits), hand-built ciphertexts whose decrypted limbs are
// chosen, and the scale-list rules.
#include "encryption_schemes/ckks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "support/context_builder.h"
#include "support/residue_oracle.h"
#include "support/stdout_capture.h"

namespace {

using context_utils::BigInteger;
using context_utils::Context;
using context_utils::State;
using encryption_schemes::_CKKS;
using encryption_schemes::AbstractEncryptionScheme;
using encryption_schemes::Ciphertext;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::PtShape;
using test_support::Chain;
using test_support::chain_of;
using test_support::StdoutCapture;
using u128 = unsigned __int128;

// Builds a Context from bytes made by the test builder. There is one bit size per prime. pt_scale
// defaults to 2^20, the S the oracles below use.
Context make_context(int n, int num_primes, int err_std, std::vector<int> prime_bits,
                     int64_t pt_scale = int64_t{1} << 20) {
  test_support::ContextOptions options;
  options.n = n;
  options.num_primes = num_primes;
  options.err_std = err_std;
  options.prime_bits = prime_bits;
  options.pt_scale = pt_scale;
  return Context(test_support::build_context_bytes(options));
}

template <typename T>
std::vector<T> values(const at::Tensor& t) {
  // contiguous() comes first so the raw pointer walk reads elements in logical order; a strided
  // tensor would otherwise be read in storage order.
  const at::Tensor c = t.contiguous();
  return std::vector<T>(c.data_ptr<T>(), c.data_ptr<T>() + c.numel());
}

at::Tensor doubles(const std::vector<double>& v) { return at::tensor(v, at::kDouble); }

// Fills the tensor with uniform values in [-1, 1) from a fixed seed, so each test's input is
// repeatable.
at::Tensor random_slots(std::vector<int64_t> shape, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  at::Tensor x = at::empty(shape, at::kDouble);
  double* p = x.data_ptr<double>();
  for (int64_t i = 0; i < x.numel(); ++i) p[i] = uniform(rng);
  return x;
}

// Coefficient j of one polynomial: (2/n) sum_s x_s S cos(πj(2s+1)/n).
std::vector<double> embedding_oracle(const std::vector<double>& slots, double scale) {
  // n is twice the slot count. The long double accumulator reduces the oracle's own rounding.
  const size_t n = 2 * slots.size();
  std::vector<double> out(n);
  for (size_t j = 0; j < n; ++j) {
    long double sum = 0;
    for (size_t s = 0; s < slots.size(); ++s) {
      sum += slots[s] * scale * std::cos(M_PI * j * (2.0 * s + 1) / n);
    }
    // For n/2 equal slots v, coefficient 0 is (2/n) · (n/2) · v · S = v · S. The scale-list tests
    // rely on this.
    out[j] = static_cast<double>(2 * sum / n);
  }
  return out;
}

// Slot s: sum_j m_j cos(πj(2s+1)/n) / S.
std::vector<double> decoding_oracle(const std::vector<double>& coefficients, double scale) {
  // Only the odd angles π(2s+1)/n are evaluated, one per slot, and each sum is divided by S.
  const size_t n = coefficients.size();
  std::vector<double> out(n / 2);
  for (size_t s = 0; s < n / 2; ++s) {
    long double sum = 0;
    for (size_t j = 0; j < n; ++j) sum += coefficients[j] * std::cos(M_PI * j * (2.0 * s + 1) / n);
    out[s] = static_cast<double>(sum / scale);
  }
  return out;
}

// Encodes rows of slots and checks each coefficient lies within rounding of
// the cosine sum (the FFT's own error is far below 1e-6 at these sizes).
TEST(CkksEncode, MatchesTheCosineSumOfTheEmbedding) {
  // The slot seed is n, so each size gets different inputs.
  for (int n : {8, 32, 256}) {
    const Context ctx = make_context(n, 1, 0, {60});
    const at::Tensor x = random_slots({3, n / 2}, n);
    // A nullopt scale list means the context's scale of 2^20.
    const at::Tensor m = _CKKS().encode(ctx, x, std::nullopt);
    ASSERT_EQ(m.sizes().vec(), (std::vector<int64_t>{3, n}));
    ASSERT_EQ(m.scalar_type(), at::kLong);
    for (int64_t row = 0; row < 3; ++row) {
      const std::vector<double> expected =
          embedding_oracle(values<double>(x[row]), std::ldexp(1.0, 20));
      const std::vector<int64_t> got = values<int64_t>(m[row]);
      for (int j = 0; j < n; ++j) {
        // The allowance is 0.5 for rounding to an integer plus 1e-6 for floating error.
        EXPECT_LE(std::abs(static_cast<double>(got[j]) - expected[j]), 0.5 + 1e-6)
            << "n " << n << " row " << row << " coefficient " << j;
      }
    }
  }
}

// Random integer coefficients up to 2^40 sit in a [2, 64] double tensor, and decode gives 32 slots
// per row.
TEST(CkksDecode, MatchesTheCosineSumOfTheOddBins) {
  const int n = 64;
  const Context ctx = make_context(n, 1, 0, {60});
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> coefficient(-(int64_t{1} << 40), int64_t{1} << 40);
  std::vector<double> m(2 * n);
  for (double& v : m) v = static_cast<double>(coefficient(rng));
  const at::Tensor x = doubles(m).reshape({2, n});
  const at::Tensor slots = _CKKS().decode(ctx, x, std::nullopt);
  ASSERT_EQ(slots.sizes().vec(), (std::vector<int64_t>{2, n / 2}));
  ASSERT_EQ(slots.scalar_type(), at::kDouble);
  for (int64_t row = 0; row < 2; ++row) {
    const std::vector<double> expected = decoding_oracle(values<double>(x[row]), 1 << 20);
    const std::vector<double> got = values<double>(slots[row]);
    // Relative to the size of the sum's terms.
    double magnitude = 0;
    // The bound is the sum of |m_j| / S, the most the cosine sum can reach, so 1e-13 of it is a
    // relative error on the terms.
    for (double v : values<double>(x[row])) magnitude += std::abs(v) / (1 << 20);
    for (int s = 0; s < n / 2; ++s) {
      EXPECT_NEAR(got[s], expected[s], 1e-13 * magnitude) << row << "," << s;
    }
  }
}

// Equal slots give coefficient 0 = value·S (the twist for k = 0 is exactly
// one) and zeros elsewhere, so the scaling shows in one exact integer.
TEST(CkksEncode, ScaleListsAndTheFloatingTypeOfTheScaling) {
  const Context ctx = make_context(16, 1, 0, {60}, int64_t{1} << 20);
  // 2^40 + 1 needs 41 significant bits, beyond float32's 24, so it becomes 2^40 when scaled in
  // float32.
  const double odd_scale = std::ldexp(1.0, 40) + 1;  // not representable in float32
  struct Case {
    const char* name;
    at::Tensor x;
    std::optional<std::vector<double>> scales;
    int64_t expected;
  };
  // Worked values: 3 · 4 · 0.5 = 6; 3 · (2^40 + 1) = 3 · 2^40 + 3 in float64; 3 · 2^40 once the
  // scale is rounded to float32.
  const std::vector<Case> cases = {
      {"absent list: the context's scale", at::full({8}, 3.0, at::kDouble), std::nullopt,
       3 << 20},
      {"empty list: no scaling", at::full({8}, 3.0, at::kDouble), std::vector<double>{}, 3},
      {"two scales, applied in turn", at::full({8}, 3.0, at::kDouble),
       std::vector<double>{4.0, 0.5}, 6},
      {"float64 keeps the odd scale", at::full({8}, 3.0, at::kDouble),
       std::vector<double>{odd_scale}, (int64_t{3} << 40) + 3},
      {"float32 is scaled in float32", at::full({8}, 3.0, at::kFloat),
       std::vector<double>{odd_scale}, int64_t{3} << 40},
      {"int64 is scaled as float32", at::full({8}, 3, at::kLong), std::vector<double>{odd_scale},
       int64_t{3} << 40},
      {"bool is scaled as float32", at::full({8}, true, at::kBool), std::vector<double>{2.5}, 2},
  };
  for (const Case& c : cases) {
    // Every case uses 8 equal slots, so only m[0] may be nonzero.
    const std::vector<int64_t> m = values<int64_t>(_CKKS().encode(ctx, c.x, c.scales));
    EXPECT_EQ(m[0], c.expected) << c.name;
    for (size_t j = 1; j < m.size(); ++j) EXPECT_EQ(m[j], 0) << c.name << ", coefficient " << j;
  }
}

// With a context scale of 2^10, m[0] = 3072 decodes to 3072 in every slot before unscaling. The
// list {4, 256} divides in turn: 3072 / 4 / 256 = 3.
TEST(CkksDecode, ScaleLists) {
  const Context ctx = make_context(16, 1, 0, {60}, 1 << 10);
  const at::Tensor m = at::zeros({16}, at::kLong);
  m[0] = 3 << 10;  // equal slots of 3·2^10
  struct Case {
    const char* name;
    std::optional<std::vector<double>> scales;
    double expected;
  };
  const std::vector<Case> cases = {
      {"absent list: the context's scale", std::nullopt, 3.0},
      {"empty list: no unscaling", std::vector<double>{}, 3.0 * 1024},
      {"two scales, divided in turn", std::vector<double>{4.0, 256.0}, 3.0},
  };
  for (const Case& c : cases) {
    for (double v : values<double>(_CKKS().decode(ctx, m, c.scales))) {
      // Exact equality holds because the only nonzero term has cos 0 = 1 and every division is by
      // a power of two.
      EXPECT_EQ(v, c.expected) << c.name;
    }
  }
}

// One slot of v gives coefficients (2/n)·v·S·cos(πj/n), at most v·S/8 for
// n = 16: what is checked is the converted coefficient, not v·S.
TEST(CkksEncode, RefusesValuesWithoutAnInt64Coefficient) {
  // A context scale of 1 and an empty list leave values unscaled, so coefficient 0 is 2v/16 = v/8.
  const Context ctx = make_context(16, 1, 0, {60}, 1);
  auto one_slot = [](double v) {
    at::Tensor x = at::zeros({8}, at::kDouble);
    x[0] = v;
    return x;
  };
  struct Case {
    const char* name;
    at::Tensor x;
    bool accepted;
  };
  // Worked values: 2^64 / 8 = 2^61 fits; 2^66 / 8 = 2^63 is one past the int64 maximum; -2^63 is
  // the int64 minimum; (2^66 - 2^14) / 8 = 2^63 - 2^11 is exact in both double and int64.
  const std::vector<Case> cases = {
      {"NaN", one_slot(std::nan("")), false},
      {"+inf", one_slot(INFINITY), false},
      {"-inf", one_slot(-INFINITY), false},
      {"v·S of 2^64, coefficients below 2^61", one_slot(std::ldexp(1.0, 64)), true},
      {"coefficient of exactly 2^63", one_slot(std::ldexp(1.0, 66)), false},
      {"coefficient of exactly -2^63", one_slot(-std::ldexp(1.0, 66)), true},
      {"coefficient just below 2^63", one_slot(std::ldexp(1.0, 66) - std::ldexp(1.0, 14)), true},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      const at::Tensor m = _CKKS().encode(ctx, c.x, std::vector<double>{});
      const double v0 = c.x.index({0}).item<double>();
      // Coefficient 0 must be exactly v0 / 8, so the conversion loses nothing.
      EXPECT_EQ(static_cast<double>(m.index({0}).item<int64_t>()), v0 / 8) << c.name;
    } else {
      EXPECT_THROW(_CKKS().encode(ctx, c.x, std::vector<double>{}), std::invalid_argument)
          << c.name;
    }
  }
}

// For n = 16 the last axis must hold 8 slots. 7, 9 and 16 are refused, as is a 0-d scalar.
TEST(CkksEncode, RefusesASlotAxisOtherThanHalfOfN) {
  const Context ctx = make_context(16, 1, 0, {60});
  for (const at::Tensor& x : {at::zeros({7}, at::kDouble), at::zeros({2, 9}, at::kDouble),
                              at::zeros({16}, at::kDouble), at::scalar_tensor(1.0, at::kDouble)}) {
    EXPECT_THROW(_CKKS().encode(ctx, x, std::nullopt), std::invalid_argument) << x.sizes();
  }
}

// Encrypts under the NTT form, decrypts with the independent decryptor under
// the coefficient form.
struct Encrypted {
  CKKS_Ciphertext ct;
  at::Tensor encoded;  // int64 coefficients
  // Centred coefficients from the independent decryptor, held in 128 bits.
  std::vector<__int128> decrypted;
  std::string output;
};

// Encrypts under the NTT-form key. Encoding the internal-shape plaintext separately gives the
// coefficients decryption should return, and the independent decryptor opens the ciphertext with
// the initial state's chain.
Encrypted encrypt_and_open(const Context& ctx, const at::Tensor& x, const PtShape& shape,
                           const at::Tensor& sk_ntt, const at::Tensor& sk) {
  _CKKS scheme;
  StdoutCapture capture;
  // StdoutCapture records what enc prints, and the tests expect exactly one line naming
  // _sample_randomness.
  CKKS_Ciphertext ct = scheme.enc(ctx, sk_ntt, x, shape, std::nullopt, true);
  std::string output = capture.finish();
  at::Tensor encoded =
      scheme.encode(ctx, encryption_schemes::to_internal_shape(x, shape), std::nullopt);
  std::vector<__int128> decrypted =
      test_support::decrypt_centred(ct.a, ct.b, sk, chain_of(ctx.init_state));
  return {ct, encoded, decrypted, output};
}

// With err_std 0, decryption must return exactly the encoded coefficients.
TEST(CkksEnc, ZeroNoiseDecryptsToExactlyTheEncodedCoefficients) {
  const Context ctx = make_context(32, 2, 0, {60, 31});
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  const PtShape shape(16, {3, 20});
  const Encrypted e = encrypt_and_open(ctx, random_slots({3, 20}, 1), shape, sk_ntt, sk);
  EXPECT_EQ(e.output, "AbstractEncryptionScheme::_sample_randomness\n");
  const std::vector<int64_t> encoded = values<int64_t>(e.encoded);
  ASSERT_EQ(e.decrypted.size(), encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    EXPECT_TRUE(e.decrypted[i] == encoded[i]) << "coefficient " << i;
  }
  // The shape is prefix 3, ceil(20 / 16) = 2 blocks, suffix 1, n 32 and 2 primes.
  EXPECT_EQ(e.ct.a.sizes().vec(), (std::vector<int64_t>{3, 2, 1, 32, 2}));
  // With no list given, the ciphertext records the context's scale 2^20.
  EXPECT_EQ(e.ct.pt_scale, std::vector<double>{1 << 20});
  ASSERT_TRUE(e.ct.state.has_value());
  EXPECT_EQ(e.ct.state->mod_state.active_len_q_list, 2);
}

// The noise bound is ceil(6.77 · 3) = 21 per coefficient, and every b residue must lie in [0,
// q_l).
TEST(CkksEnc, NoiseStaysWithinItsBoundAndBIsReduced) {
  const int err_std = 3;
  const Context ctx = make_context(64, 3, err_std, {40, 40, 40});
  const Chain chain = chain_of(ctx.init_state);
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  const Encrypted e = encrypt_and_open(ctx, random_slots({4, 32}, 2), PtShape(32, {4, 32}), sk_ntt, sk);
  const std::vector<int64_t> encoded = values<int64_t>(e.encoded);
  const int64_t bound = static_cast<int64_t>(std::ceil(6.77 * err_std));
  bool any_noise = false;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const __int128 noise = e.decrypted[i] - encoded[i];
    EXPECT_LE(noise < 0 ? -noise : noise, bound) << "coefficient " << i;
    any_noise = any_noise || noise != 0;
  }
  // Requiring some nonzero noise shows the sampler was applied.
  EXPECT_TRUE(any_noise);
  for (int64_t l = 0; l < 3; ++l) {
    for (int64_t v : values<int64_t>(e.ct.b.select(-1, l))) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, chain.primes[l]);
    }
  }
}

// _dec gives the decryptor's centred values as doubles (all small here, so
// exact).
TEST(CkksDec, RawValuesAreTheCentredCoefficients) {
  // _dec returns the raw centred values as a [2, 1, 1, 32] double tensor, together with an empty
  // int64 tensor.
  const Context ctx = make_context(32, 2, 4, {60, 31});
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  const Encrypted e = encrypt_and_open(ctx, random_slots({2, 16}, 3), PtShape(16, {2, 16}), sk_ntt, sk);
  auto [raw, second] = _CKKS()._dec(ctx, sk, e.ct, true);
  EXPECT_EQ(raw.sizes().vec(), (std::vector<int64_t>{2, 1, 1, 32}));
  EXPECT_EQ(raw.scalar_type(), at::kDouble);
  EXPECT_EQ(second.sizes().vec(), std::vector<int64_t>{0});
  EXPECT_EQ(second.scalar_type(), at::kLong);
  const std::vector<double> got = values<double>(raw);
  for (size_t i = 0; i < got.size(); ++i) {
    // The centred values are small, so the cast through int64 and the comparison are exact.
    EXPECT_EQ(got[i], static_cast<double>(static_cast<int64_t>(e.decrypted[i]))) << i;
  }
}

// A ciphertext with a = 0 and b the transform of chosen coefficients (given
// by their residues) decrypts to exactly those coefficients.
CKKS_Ciphertext ciphertext_of(const Context& ctx,
                              const std::vector<std::vector<int64_t>>& residues_per_prime) {
  // For each prime, b is the oracle's direct NTT of the chosen residues with that prime's root.
  // With a all zero the key contributes nothing, so decryption returns those coefficients, and the
  // empty scale list leaves them unscaled.
  const Chain chain = chain_of(ctx.init_state);
  const int64_t n = chain.n;
  const int64_t num_primes = static_cast<int64_t>(chain.primes.size());
  at::Tensor b = at::empty({1, 1, 1, n, num_primes}, at::kLong);
  for (int64_t l = 0; l < num_primes; ++l) {
    const std::vector<int64_t> column =
        test_support::ntt_direct(residues_per_prime[l], chain.roots[l], chain.primes[l]);
    for (int64_t k = 0; k < n; ++k) b.index_put_({0, 0, 0, k, l}, column[k]);
  }
  return CKKS_Ciphertext(at::zeros_like(b), b, PtShape(n / 2, {n / 2}), ctx.init_state, {});
}

// v = hi·2^128 + mid·2^64 + lo modulo q.
int64_t residue_of(uint64_t hi, uint64_t mid, uint64_t lo, uint64_t q, bool negate) {
  // Reduces from the top limb down. Since r < q < 2^64, r shifted by 64 bits fits in 128 bits.
  // Negation maps r to q - r and keeps 0 at 0.
  u128 r = static_cast<u128>(hi) % q;
  r = ((r << 64) | mid) % q;
  r = ((r << 64) | lo) % q;
  if (negate) r = (q - r) % q;
  return static_cast<int64_t>(r);
}

// Values of three limbs in a context whose modulus exceeds 2^177: the
// conversion goes from the top limb down with one fused multiply-add per
// limb, which is not the correctly rounded value for 2^128 + 2^75 + 1.
TEST(CkksDec, LimbByLimbConversionFromTheTop) {
  // Three 60-bit primes make Q exceed 2^177, so every three-limb case is below Q.
  const Context ctx = make_context(16, 3, 0, {60, 60, 60});
  const Chain chain = chain_of(ctx.init_state);
  struct Case {
    const char* name;
    uint64_t hi, mid, lo;
    bool negative;
    double expected;
  };
  // Trace for the double rounding case: the top step gives 1. Then 2^64 + 2^11 is a tie at a 2^12
  // spacing and rounds to even, 2^64. Then 2^128 + 1 rounds to 2^128. Correct rounding of 2^128 +
  // 2^75 + 1 would give 2^128 + 2^76.
  const std::vector<Case> cases = {
      {"zero", 0, 0, 0, false, 0.0},
      {"one limb", 0, 0, 5, false, 5.0},
      {"second limb", 0, 1, 0, false, std::ldexp(1.0, 64)},
      {"three limbs, exact", 3, uint64_t{1} << 63, 0, false, std::ldexp(3.5, 128)},
      {"double rounding kept", 1, uint64_t{1} << 11, 1, false, std::ldexp(1.0, 128)},
      {"negative, double rounding kept", 1, uint64_t{1} << 11, 1, true, -std::ldexp(1.0, 128)},
      {"negative one", 0, 0, 1, true, -1.0},
  };
  // The correctly rounded value differs: the case shows the chain.
  ASSERT_NE(std::ldexp(1.0, 128) + std::ldexp(1.0, 76),
            std::ldexp(1.0, 128));
  // Each case occupies its own coefficient j, and the other coefficients stay zero.
  std::vector<std::vector<int64_t>> residues(3, std::vector<int64_t>(16, 0));
  for (size_t j = 0; j < cases.size(); ++j) {
    for (int l = 0; l < 3; ++l) {
      residues[l][j] = residue_of(cases[j].hi, cases[j].mid, cases[j].lo, chain.primes[l],
                                  cases[j].negative);
    }
  }
  const at::Tensor key = at::zeros({16}, at::kLong);
  const std::vector<double> got = values<double>(_CKKS()._dec(ctx, key, ciphertext_of(ctx, residues), false).first);
  for (size_t j = 0; j < cases.size(); ++j) {
    EXPECT_EQ(got[j], cases[j].expected) << cases[j].name;
    // A zero result must be +0 and not -0.
    EXPECT_FALSE(std::signbit(got[j]) && cases[j].expected == 0) << cases[j].name;
  }
}

// floor(Q/2) = (Q-1)/2 has residue (q-1)/2 modulo every prime, (Q+1)/2 has
// (q+1)/2: the first stays positive, the second becomes (Q+1)/2 - Q.
TEST(CkksDec, CentringIsStrictAboveHalfOfQ) {
  // Primes of 60 and 50 bits make Q odd and about 2^110.
  const Context ctx = make_context(16, 2, 0, {60, 50});
  const Chain chain = chain_of(ctx.init_state);
  std::vector<std::vector<int64_t>> residues(2, std::vector<int64_t>(16, 0));
  for (int l = 0; l < 2; ++l) {
    residues[l][0] = (chain.primes[l] - 1) / 2;
    residues[l][1] = (chain.primes[l] + 1) / 2;
  }
  const at::Tensor key = at::zeros({16}, at::kLong);
  const std::vector<double> got = values<double>(_CKKS()._dec(ctx, key, ciphertext_of(ctx, residues), false).first);
  const double half = static_cast<double>((test_support::product_of(chain.primes) - 1) / 2);
  // Q is near 2^110, so the double only approximates (Q - 1) / 2, within 1e-15 relative.
  EXPECT_NEAR(got[0], half, half * 1e-15);
  // (Q + 1) / 2 - Q = -(Q - 1) / 2, which is exactly the negation of the first value.
  EXPECT_EQ(got[1], -got[0]);
}

TEST(CkksDec, RoundTripsThroughShapesWithinTheNoiseBound) {
  const int err_std = 3, n = 32;
  const Context ctx = make_context(n, 2, err_std, {60, 31});
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  // Per slot: n coefficients of noise up to the bound plus the rounding.
  const double tolerance = n * (std::ceil(6.77 * err_std) + 0.5) / (1 << 20);
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    std::optional<int32_t> axis;
  };
  // 16 slots per block: {3, 5, 7} picks its axis and is padded, {2, 40} needs several blocks, and
  // {6, 16, 3} uses axis 0.
  const std::vector<Case> cases = {
      {"one block", {16}, std::nullopt},
      {"automatic axis, padded", {3, 5, 7}, std::nullopt},
      {"several blocks", {2, 40}, std::nullopt},
      {"given axis", {6, 16, 3}, 0},
  };
  for (const Case& c : cases) {
    const at::Tensor x = random_slots(c.shape, 11);
    const PtShape shape(n / 2, c.shape, c.axis);
    _CKKS scheme;
    StdoutCapture capture;
    CKKS_Ciphertext ct = scheme.enc(ctx, sk_ntt, x, shape, std::nullopt, true);
    EXPECT_EQ(capture.finish(), "AbstractEncryptionScheme::_sample_randomness\n") << c.name;
    // With true, dec returns the external shape as float64; with false, it returns the internal
    // shape.
    const at::Tensor y = scheme.dec(ctx, sk, ct, true);
    ASSERT_EQ(y.sizes().vec(), c.shape) << c.name;
    ASSERT_EQ(y.scalar_type(), at::kDouble) << c.name;
    EXPECT_LE((y - x).abs().max().item<double>(), tolerance) << c.name;
    const at::Tensor internal = scheme.dec(ctx, sk, ct, false);
    EXPECT_EQ(internal.sizes().vec(), shape.internal_shape) << c.name;
  }
}

// dec divides by the ciphertext's own list: empty gives the scaled values.
TEST(CkksDec, UsesTheCiphertextsScaleList) {
  // With a context scale of 2^10, x = 3 encodes to 3072. Dividing in turn by the list gives: {} →
  // 3072, {1024} → 3, {2, 512} → 3, {1} → 3072.
  const Context ctx = make_context(16, 2, 0, {60, 31}, 1 << 10);
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  const at::Tensor x = at::full({8}, 3.0, at::kDouble);
  _CKKS scheme;
  StdoutCapture capture;
  CKKS_Ciphertext ct = scheme.enc(ctx, sk_ntt, x, PtShape(8, {8}), std::nullopt, true);
  capture.finish();
  struct Case {
    std::vector<double> scales;
    double expected;
  };
  for (const Case& c : std::vector<Case>{{{}, 3.0 * 1024}, {{1024.0}, 3.0}, {{2.0, 512.0}, 3.0}, {{1.0}, 3.0 * 1024}}) {
    ct.pt_scale = c.scales;
    for (double v : values<double>(scheme.dec(ctx, sk, ct, true))) {
      EXPECT_NEAR(v, c.expected, 1e-9) << c.scales.size() << " scales";
    }
  }
}

// The key and the ciphertext take the second context's two-prime state, so decrypting with that
// chain returns the given coefficients 0..31 exactly.
TEST(CkksInitCiphertext, CarriesTheGivenScalesAndState) {
  const Context ctx = make_context(16, 3, 0, {60, 31, 40});
  const Context two = make_context(16, 2, 0, {50, 40});
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, two.init_state);
  const at::Tensor m = at::arange(32, at::kLong).reshape({2, 1, 1, 16});
  StdoutCapture capture;
  CKKS_Ciphertext ct = _CKKS().init_ckks_ciphertext(ctx, sk_ntt, m, PtShape(16, {2, 16}, 1),
                                                    two.init_state, std::vector<double>{1.0}, false);
  capture.finish();
  EXPECT_EQ(ct.pt_scale, std::vector<double>{1.0});
  EXPECT_EQ(ct.state->mod_state.active_len_q_list, 2);
  const std::vector<__int128> got =
      test_support::decrypt_centred(ct.a, ct.b, sk, chain_of(two.init_state));
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(got[i] == i) << i;
}

// dec refuses a base Ciphertext with invalid_argument. A missing state throws bad_optional_access
// from both dec and _dec. A Q of 0 or -15 is refused with invalid_argument.
TEST(CkksDec, RefusesWhatItCannotDecrypt) {
  const Context ctx = make_context(16, 2, 0, {60, 31});
  auto [sk_ntt, sk] = AbstractEncryptionScheme::gen_sk(ctx, std::nullopt);
  StdoutCapture capture;
  CKKS_Ciphertext ct = _CKKS().enc(ctx, sk_ntt, at::zeros({8}, at::kDouble), PtShape(8, {8}),
                                   std::nullopt, true);
  capture.finish();

  Ciphertext plain(ct.a, ct.b, ct.pt_shape, *ct.state);
  EXPECT_THROW(_CKKS().dec(ctx, sk, plain, true), std::invalid_argument);

  CKKS_Ciphertext stateless = ct;
  stateless.reset_state();
  EXPECT_THROW(_CKKS().dec(ctx, sk, stateless, true), std::bad_optional_access);
  EXPECT_THROW(_CKKS()._dec(ctx, sk, stateless, true), std::bad_optional_access);

  for (const char* q : {"0", "-15"}) {
    CKKS_Ciphertext broken = ct;
    broken.state->mod_state.active_q = BigInteger::parse(q);
    EXPECT_THROW(_CKKS().dec(ctx, sk, broken, true), std::invalid_argument) << "Q = " << q;
  }
}

}  // namespace
