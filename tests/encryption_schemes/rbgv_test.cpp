// The RBGV scheme against an independent decryptor (direct evaluation, 128-bit
// CRT): the packed plaintext without noise, t times a small error with it;
// round trips through the scheme's own decryption for shapes and axes; the
// correction factor; the quotient tensor on crafted ciphertexts whose
// coefficients are chosen directly; and the refusals of decryption.
#include "encryption_schemes/rbgv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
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
using encryption_schemes::_RBGV;
using encryption_schemes::Ciphertext;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::PtShape;
using encryption_schemes::RBGV_Ciphertext;
using test_support::Chain;
using test_support::chain_of;
using test_support::StdoutCapture;

// The line that encryption prints once per call while sampling its randomness; the tests capture
// stdout either to hide it or to count it.
const char kSamplingLine[] = "AbstractEncryptionScheme::_sample_randomness\n";

// The defaults are t = 65537 and two primes of 60 and 31 bits; err_std 0 is used where the tests
// expect no noise.
Context make_context(int n, int err_std, int64_t t = 65537, std::vector<int> prime_bits = {60, 31}) {
  test_support::ContextOptions options;
  options.is_ckks = false;
  options.n = n;
  options.num_primes = static_cast<int>(prime_bits.size());
  options.prime_bits = prime_bits;
  options.err_std = err_std;
  options.t = t;
  return Context(test_support::build_context_bytes(options));
}

// The primes and roots of the plaintext packing state; packed() uses only the first of each.
Chain plaintext_chain(const Context& ctx) {
  return test_support::chain_of(ctx.params.pt_pack_state.mod_state.active_q_list,
                                ctx.params.pt_pack_state.active_psi_arr);
}

std::vector<int64_t> values_of(const at::Tensor& t) {
  // data_ptr reads raw memory in order, so views must be made contiguous first, and the tensor
  // must hold int64.
  const at::Tensor c = t.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

at::Tensor longs(const std::vector<int64_t>& v, std::vector<int64_t> sizes) {
  return at::tensor(v, at::kLong).reshape(sizes);
}

// A binary key: the coefficient form [n] and its NTT form [n, L] by direct
// evaluation under `state`.
struct Key {
  at::Tensor coefficients;
  at::Tensor ntt;
};

Key key_from(const std::vector<int64_t>& s, const State& state) {
  const int64_t n = static_cast<int64_t>(s.size());
  const Chain chain = chain_of(state);
  const int64_t num_primes = static_cast<int64_t>(chain.primes.size());
  // Laid out row-major as [n, L], so slot k under prime l sits at k·L + l.
  std::vector<int64_t> ntt(n * num_primes);
  for (int64_t l = 0; l < num_primes; ++l) {
    const std::vector<int64_t> column = test_support::ntt_direct(s, chain.roots[l], chain.primes[l]);
    for (int64_t k = 0; k < n; ++k) ntt[k * num_primes + l] = column[k];
  }
  return {longs(s, {n}), longs(ntt, {n, num_primes})};
}

Key make_key(int64_t n, const State& state, uint64_t seed = 7) {
  // A fixed seed gives the same key on every run, and the low bit of each draw makes every
  // coefficient 0 or 1.
  std::mt19937_64 rng(seed);
  std::vector<int64_t> s(n);
  for (int64_t& v : s) v = static_cast<int64_t>(rng() & 1);
  return key_from(s, state);
}

// x mod t lifted into [0, t), then t subtracted above t/2 (exact for t < 2^24).
int64_t centred_mod(__int128 x, int64_t t) {
  __int128 r = x % t;
  if (r < 0) r += t;
  // With t = 65537, t/2 is 32768: 32768 stays, 32769 becomes −32768, 70000 becomes 4463, and −1,
  // lifted to 65536, returns to −1.
  return static_cast<int64_t>(r > t / 2 ? r - t : r);
}

// The packed plaintext of an internal-layout tensor [..., n]: per row, the
// coefficients whose evaluations at the plaintext roots are the slots mod t.
std::vector<int64_t> packed(const at::Tensor& internal, const Context& ctx) {
  const Chain chain = plaintext_chain(ctx);
  const int64_t n = internal.size(-1);
  // Flattens all leading axes, so each row of n slots is one plaintext polynomial.
  const std::vector<int64_t> slots = values_of(internal.reshape({-1, n}));
  std::vector<int64_t> out;
  for (size_t row = 0; row < slots.size() / n; ++row) {
    const std::vector<int64_t> one(slots.begin() + row * n, slots.begin() + (row + 1) * n);
    // The inverse transform at the first plaintext prime's root turns the slot values into
    // coefficients.
    const std::vector<int64_t> c = test_support::intt_direct(one, chain.roots[0], chain.primes[0]);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

std::vector<int64_t> random_plaintext(int64_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v(count);
  for (int64_t& x : v) x = static_cast<int64_t>(rng());  // any int64, either sign
  // The first two entries are forced to the int64 extremes, so every plaintext of two or more
  // values makes the scheme reduce them.
  if (count > 1) {
    v[0] = INT64_MIN;
    v[1] = INT64_MAX;
  }
  return v;
}

RBGV_Ciphertext encrypt(const Context& ctx, const Key& key, const at::Tensor& pt,
                        const PtShape& shape, std::optional<State> state = std::nullopt) {
  StdoutCapture capture;  // keeps the sampling line out of the test log
  // clone hands enc its own copy, so the caller's tensor keeps its values whatever enc does with
  // it. The capture finishes before returning, so the printed line is consumed here.
  RBGV_Ciphertext ct = _RBGV().enc(ctx, key.ntt, pt.clone(), shape, state, true);
  capture.finish();
  return ct;
}

// With unpack true the result is converted back to the external shape; with false it stays in the
// internal layout.
at::Tensor decrypt(const Context& ctx, const Key& key, RBGV_Ciphertext& ct, bool unpack = true) {
  return _RBGV().dec(ctx, key.coefficients, ct, unpack);
}

// Without noise b - a·s is exactly the packed plaintext, and every residue
// of b is canonical.
TEST(Rbgv, ZeroNoiseDecryptsToThePackedPlaintext) {
  const Context ctx = make_context(16, 0);
  const Chain chain = chain_of(ctx.init_state);
  const Key key = make_key(16, ctx.init_state);
  const PtShape shape(16, {3, 20});
  const at::Tensor pt = longs(random_plaintext(60, 1), {3, 20});
  const RBGV_Ciphertext ct = encrypt(ctx, key, pt, shape);

  // The internal layout [3, 2, 1, 16] of {3, 20}, with one trailing axis for the two primes.
  EXPECT_EQ(ct.a.sizes().vec(), (std::vector<int64_t>{3, 2, 1, 16, 2}));
  // Encryption sets the factor to 1, which leaves the decrypted values unscaled.
  EXPECT_EQ(ct.correction_factor, 1);
  ASSERT_TRUE(ct.state.has_value());
  EXPECT_TRUE(at::equal(ct.state->mod_state.active_q_list, ctx.init_state.mod_state.active_q_list));
  // Each residue column of b must lie in [0, q_l) for its own prime.
  for (int64_t l = 0; l < 2; ++l) {
    const at::Tensor column = ct.b.select(-1, l);
    EXPECT_GE(column.min().item<int64_t>(), 0);
    EXPECT_LT(column.max().item<int64_t>(), chain.primes[l]);
  }

  // With no error term, b − a·s centred modulo the product of the primes must equal the packed
  // coefficients exactly.
  const std::vector<__int128> got = test_support::decrypt_centred(ct.a, ct.b, key.coefficients, chain);
  const std::vector<int64_t> expected = packed(encryption_schemes::to_internal_shape(pt, shape), ctx);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(static_cast<int64_t>(got[i]), expected[i]) << "coefficient " << i;
  }
}

// With noise the difference is t·e, |e| within the sampler's 6.77 sigma.
TEST(Rbgv, NoiseIsTTimesASmallError) {
  const int err_std = 3;
  const int64_t t = 65537;
  const Context ctx = make_context(32, err_std, t);
  const Chain chain = chain_of(ctx.init_state);
  const Key key = make_key(32, ctx.init_state);
  const PtShape shape(32, {4, 32});
  const at::Tensor pt = longs(random_plaintext(128, 2), {4, 32});
  const RBGV_Ciphertext ct = encrypt(ctx, key, pt, shape);

  const std::vector<__int128> got = test_support::decrypt_centred(ct.a, ct.b, key.coefficients, chain);
  const std::vector<int64_t> expected = packed(encryption_schemes::to_internal_shape(pt, shape), ctx);
  // ceil(6.77·3) = ceil(20.31) = 21 bounds each error coefficient.
  const int64_t bound = static_cast<int64_t>(std::ceil(6.77 * err_std));
  int nonzero = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const __int128 difference = got[i] - expected[i];
    ASSERT_EQ(difference % t, 0) << "coefficient " << i;
    const int64_t e = static_cast<int64_t>(difference / t);
    ASSERT_LE(std::abs(e), bound) << "coefficient " << i;
    nonzero += e != 0;
  }
  // At least one nonzero error shows that noise was actually added with err_std 3.
  EXPECT_GT(nonzero, 0);
}

// Encryption then decryption gives every value centred modulo t, in the
// external shape, whatever the packed axis and the padding.
TEST(Rbgv, RoundTripsGiveTheCentredValuesModT) {
  struct Case {
    const char* name;
    int n;
    int64_t t;
    std::vector<int64_t> shape;
    std::optional<int32_t> axis;
    // Cases that omit this use the two default primes.
    std::vector<int> prime_bits = {60, 31};
  };
  // {5} fills one block of 16 and leaves 11 padding slots. {3, 16, 4} with axis 0 packs 3 into one
  // block with 13 padding slots and trailing product 64.
  const std::vector<Case> cases = {
      {"one full block", 16, 65537, {16}, std::nullopt},
      {"padded", 16, 65537, {5}, std::nullopt},
      {"several blocks, automatic axis", 16, 65537, {2, 40}, std::nullopt},
      {"given axis, padded", 16, 65537, {3, 16, 4}, 0},
      {"given axis in the middle", 16, 12289, {2, 7, 3}, 1},
      {"larger t", 32, 786433, {7, 9}, std::nullopt},
      {"four primes, modulus of four limbs", 16, 65537, {3, 20}, std::nullopt, {60, 60, 60, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx = make_context(c.n, 2, c.t, c.prime_bits);
    const Key key = make_key(c.n, ctx.init_state);
    const PtShape shape(c.n, c.shape, c.axis);
    int64_t count = 1;
    for (int64_t s : c.shape) count *= s;
    // Every case uses the same seed, and its first two values are the int64 extremes.
    const std::vector<int64_t> plain = random_plaintext(count, 3);
    RBGV_Ciphertext ct = encrypt(ctx, key, longs(plain, c.shape), shape);
    // Decryption takes the key's coefficient form, while encryption took its NTT form.
    const at::Tensor out = decrypt(ctx, key, ct);
    ASSERT_EQ(out.scalar_type(), at::kLong);
    ASSERT_EQ(out.sizes().vec(), c.shape);
    const std::vector<int64_t> got = values_of(out);
    for (int64_t i = 0; i < count; ++i) {
      ASSERT_EQ(got[i], centred_mod(plain[i], c.t)) << "value " << i;
    }
  }
}

TEST(Rbgv, UnpackFalseKeepsTheInternalLayout) {
  const Context ctx = make_context(16, 1);
  const Key key = make_key(16, ctx.init_state);
  const PtShape shape(16, {3, 20});
  const at::Tensor pt = longs(random_plaintext(60, 4), {3, 20});
  RBGV_Ciphertext ct = encrypt(ctx, key, pt, shape);
  const at::Tensor out = decrypt(ctx, key, ct, false);
  // The expected values reuse the conversion, so padding slots are zero on both sides.
  const at::Tensor internal = encryption_schemes::to_internal_shape(pt, shape);
  ASSERT_EQ(out.sizes().vec(), internal.sizes().vec());
  const std::vector<int64_t> want = values_of(internal), got = values_of(out);
  // Padding zeros centre to zero, so the same comparison covers them.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], centred_mod(want[i], 65537)) << i;
}

// Decryption reduces the coefficient-form key itself: coefficients outside
// {0, 1}, negative or beyond the primes, decrypt like their residues.
TEST(Rbgv, KeysWithAnyIntegerCoefficientsDecrypt) {
  const Context ctx = make_context(16, 0);
  const int64_t q0 = chain_of(ctx.init_state).primes[0];
  // The entries cover negatives, the first prime and values beyond it, and the int64 extremes;
  // each must decrypt like its residue.
  std::vector<int64_t> s = {0, 1, -1, 2, -2, q0, q0 + 3, -q0 - 5, INT64_MIN, INT64_MAX,
                            1, 0, 1, 1, 0, 7};
  const Key key = key_from(s, ctx.init_state);
  const std::vector<int64_t> plain = random_plaintext(16, 10);
  RBGV_Ciphertext ct = encrypt(ctx, key, longs(plain, {16}), PtShape(16, {16}));
  const std::vector<int64_t> got = values_of(decrypt(ctx, key, ct));
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(got[i], centred_mod(plain[i], 65537)) << i;
}

TEST(Rbgv, PlaintextModulus65537Example) {
  const Context ctx = make_context(16, 2, 65537);
  const Key key = make_key(16, ctx.init_state);
  const at::Tensor pt = longs({0, 5, -1, 32768, 32769, 70000}, {6});
  RBGV_Ciphertext ct = encrypt(ctx, key, pt, PtShape(16, {6}));
  // 32768 equals t/2 and stays, 32769 wraps to −32768, and 70000 − 65537 = 4463.
  EXPECT_EQ(values_of(decrypt(ctx, key, ct)),
            (std::vector<int64_t>{0, 5, -1, 32768, -32768, 4463}));
}

// The factor multiplies each value modulo t before centring: 0 gives zeros,
// -1 the negated values (32768 becomes 32769 - t = -32768).
TEST(Rbgv, CorrectionFactorScalesModT) {
  const int64_t t = 65537;
  const Context ctx = make_context(16, 2, t);
  const Key key = make_key(16, ctx.init_state);
  const std::vector<int64_t> plain = {0, 5, -1, 32768, 32769, 70000, -123456789, 65536};
  RBGV_Ciphertext ct = encrypt(ctx, key, longs(plain, {8}), PtShape(16, {8}));
  // INT32_MIN and INT32_MAX probe the factor's extremes; the expectation forms the product in
  // __int128, where it cannot overflow.
  for (const int32_t factor : {0, -1, 3, INT32_MIN, INT32_MAX}) {
    ct.correction_factor = factor;
    const std::vector<int64_t> got = values_of(decrypt(ctx, key, ct));
    for (size_t i = 0; i < plain.size(); ++i) {
      // The value is centred first, then multiplied and centred again.
      EXPECT_EQ(got[i], centred_mod(static_cast<__int128>(centred_mod(plain[i], t)) * factor, t))
          << "factor " << factor << ", value " << plain[i];
    }
  }
}

TEST(Rbgv, GivenStateIsUsedAndCarried) {
  const Context ctx = make_context(16, 0, 65537, {60, 31});
  // A second context supplies a state with one 50-bit prime, unlike the encrypting context's
  // two-prime chain.
  const Context one_prime = make_context(16, 0, 65537, {50});
  const State& state = one_prime.init_state;
  // The key is built under the state the ciphertext will use, since a·s is taken modulo that
  // state's primes.
  const Key key = make_key(16, state);
  const at::Tensor pt = longs(random_plaintext(16, 5), {16});
  RBGV_Ciphertext ct = encrypt(ctx, key, pt, PtShape(16, {16}), state);
  // A single residue column shows that encryption used the given state and not ctx.init_state.
  ASSERT_EQ(ct.a.size(-1), 1);
  ASSERT_TRUE(ct.state.has_value());
  EXPECT_TRUE(at::equal(ct.state->mod_state.active_q_list, state.mod_state.active_q_list));
  const std::vector<__int128> got =
      test_support::decrypt_centred(ct.a, ct.b, key.coefficients, chain_of(state));
  // {16} with n = 16 fills one block, so its internal layout is [1, 1, 1, 16].
  const std::vector<int64_t> expected = packed(pt.reshape({1, 1, 1, 16}), ctx);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<int64_t>(got[i]), expected[i]);
  // Decryption succeeds with ctx although its chain has two primes, and it uses the one-prime
  // state the ciphertext carries.
  const std::vector<int64_t> out = values_of(decrypt(ctx, key, ct));
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i], centred_mod(values_of(pt)[i], 65537));
  }
}

TEST(Rbgv, EachEncryptionWritesOneSamplingLine) {
  const Context ctx = make_context(16, 1);
  const Key key = make_key(16, ctx.init_state);
  StdoutCapture capture;
  RBGV_Ciphertext first = _RBGV().enc(ctx, key.ntt, longs(random_plaintext(40, 6), {2, 20}),
                                      PtShape(16, {2, 20}), std::nullopt, true);
  _RBGV().enc(ctx, key.ntt, longs(random_plaintext(16, 7), {16}), PtShape(16, {16}), std::nullopt,
              true);
  _RBGV().dec(ctx, key.coefficients, first, true);
  // Two encryptions give two lines and the decryption gives none.
  EXPECT_EQ(capture.finish(), std::string(kSamplingLine) + kSamplingLine);
}

// A ciphertext with a = 0 and b the NTT of chosen coefficients v (mod each
// prime) makes decryption reconstruct exactly v.
RBGV_Ciphertext crafted(const Context& ctx, const std::vector<__int128>& coefficients,
                        int32_t factor) {
  // With a = 0, b − a·s equals b for any key, so b alone fixes the decrypted coefficients.
  const Chain chain = chain_of(ctx.init_state);
  const int64_t n = chain.n;
  const int64_t num_primes = static_cast<int64_t>(chain.primes.size());
  std::vector<int64_t> b(n * num_primes);
  for (int64_t l = 0; l < num_primes; ++l) {
    // Coefficients past the given count stay zero.
    std::vector<int64_t> residues(n, 0);
    for (size_t j = 0; j < coefficients.size(); ++j) {
      // __int128 % truncates toward zero, so a negative remainder is lifted by the prime.
      __int128 r = coefficients[j] % chain.primes[l];
      residues[j] = static_cast<int64_t>(r < 0 ? r + chain.primes[l] : r);
    }
    const std::vector<int64_t> column = test_support::ntt_direct(residues, chain.roots[l], chain.primes[l]);
    for (int64_t k = 0; k < n; ++k) b[k * num_primes + l] = column[k];
  }
  // Shaped as the internal layout of one block [1, 1, 1, n], with one trailing axis per prime.
  const at::Tensor b_tensor = longs(b, {1, 1, 1, n, num_primes});
  return RBGV_Ciphertext(at::zeros_like(b_tensor), b_tensor, PtShape(static_cast<int32_t>(n), {n}),
                         ctx.init_state, factor);
}

// The quotient d of v·c = d·t + p (p in [0, t), v centred modulo Q) is exact
// when it fits in 32 bits and is taken modulo 2^64 beyond; the first tensor
// is p centred.
TEST(Rbgv, QuotientsOfCraftedCoefficients) {
  const int64_t t = 65537;
  const Context ctx = make_context(16, 0, t);
  const Chain chain = chain_of(ctx.init_state);
  const unsigned __int128 q = test_support::product_of(chain.primes);  // about 2^91
  const __int128 half = static_cast<__int128>(q / 2);
  // 2^80/t is close to 2^64 and beyond int64, so its quotient can only match by its low 64 bits.
  const __int128 big = static_cast<__int128>(1) << 80;
  const std::vector<__int128> v = {
      0, 1, t - 1, t, 5 * t + 3, -1, -t, -(t + 1),
      half, -half,                                   // the centring boundary from both sides
      static_cast<__int128>(t) * INT32_MAX + 7,      // quotient 2^31 - 1: still fits
      static_cast<__int128>(t) * INT32_MIN,          // quotient -2^31: still fits
      static_cast<__int128>(t) * INT32_MIN - 1,      // quotient below -2^31
      big + 12345, -big - 12345, static_cast<__int128>(1) << 70};
  // An all-zero key, which plays no part because a is zero.
  const at::Tensor no_key = at::zeros({16}, at::kLong);
  for (const int32_t factor : {1, -1, 0, 7, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    RBGV_Ciphertext ct = crafted(ctx, v, factor);
    // _dec returns the centred plaintext together with the quotient tensor.
    auto [plain, quotients] = _RBGV()._dec(ctx, no_key, ct, true);
    ASSERT_EQ(plain.sizes().vec(), (std::vector<int64_t>{1, 1, 1, 16}));
    const std::vector<int64_t> got_p = values_of(plain), got_d = values_of(quotients);
    for (size_t j = 0; j < 16; ++j) {
      const __int128 value = j < v.size() ? v[j] : 0;
      // Formed in __int128, since 2^80 times INT32_MIN needs about 111 bits.
      const __int128 scaled = value * factor;
      __int128 p = scaled % t;
      if (p < 0) p += t;
      // Because p is lifted into [0, t), d is the floor of scaled/t: scaled = −1 gives p = 65536
      // and d = −1.
      const __int128 d = (scaled - p) / t;
      EXPECT_EQ(got_p[j], p > t / 2 ? static_cast<int64_t>(p - t) : static_cast<int64_t>(p))
          << "coefficient " << j;
      // Compared through uint64, so quotients beyond int64 match by their low 64 bits.
      EXPECT_EQ(got_d[j], static_cast<int64_t>(static_cast<uint64_t>(d))) << "coefficient " << j;
      // A scaled value already in [0, t), such as t − 1 with factor 1, must have quotient 0.
      if (scaled >= 0 && scaled < t) EXPECT_EQ(got_d[j], 0) << "coefficient " << j;
    }
  }
}

// A zero plaintext modulus (also one whose low 32 bits are zero) and a zero
// active modulus raise instead of dividing by zero.
TEST(Rbgv, ZeroModuliRaise) {
  const Context base = make_context(16, 0);
  const Key key = make_key(16, base.init_state);
  RBGV_Ciphertext ct = encrypt(base, key, longs(random_plaintext(16, 8), {16}), PtShape(16, {16}));
  // 2^32 has zero low 32 bits, so it must be refused like 0.
  for (const int64_t t : {int64_t{0}, int64_t{1} << 32}) {
    // The context is copied, so each t changes only this copy and not the one the ciphertext was
    // made with.
    Context ctx = base;
    ctx.params.pt_mod_state.active_q_list = at::tensor(std::vector<int64_t>{t}, at::kLong);
    EXPECT_THROW(decrypt(ctx, key, ct), std::invalid_argument) << "t = " << t;
  }
  State zero_q = *ct.state;
  // Only the ciphertext's state loses its modulus; the context is untouched, so the refusal comes
  // from the state.
  zero_q.mod_state.active_q = BigInteger();
  RBGV_Ciphertext without_modulus = ct;
  without_modulus.set_state(zero_q);
  EXPECT_THROW(decrypt(base, key, without_modulus), std::invalid_argument);
}

// t = 2^31 reads as -2^31: outside what a context may hold, but decryption
// still gives defined values (remainder with the value's sign, lifted once by
// t, kept whole in 64 bits).
TEST(Rbgv, PlaintextModulusBeyond31BitsGivesDefinedValues) {
  const Context base = make_context(16, 0);
  Context ctx = base;
  const int64_t t = int64_t{1} << 31;
  // crafted uses base, so only decryption sees the altered t.
  ctx.params.pt_mod_state.active_q_list = at::tensor(std::vector<int64_t>{t}, at::kLong);
  const std::vector<__int128> v = {-1, 5, -(int64_t{3} << 31) - 9, int64_t{1} << 40};
  RBGV_Ciphertext ct = crafted(base, v, 1);
  auto [plain, quotients] = _RBGV()._dec(ctx, at::zeros({16}, at::kLong), ct, true);
  const std::vector<int64_t> got_p = values_of(plain), got_d = values_of(quotients);
  // The value decryption sees when the int64 t is read as an int32.
  const __int128 tt = -t;
  for (size_t j = 0; j < v.size(); ++j) {
    __int128 p = v[j] % tt;  // truncating: the sign of v
    if (p < 0) p += tt;
    const __int128 d = (v[j] - p) / tt;
    // For v = −1, p = −1 + (−2^31) = −2^31 − 1 stays below t/2 and is kept whole, and d = (−1 −
    // p)/(−2^31) = −1.
    const int64_t centred = p > t / 2 ? static_cast<int64_t>(p - t) : static_cast<int64_t>(p);
    EXPECT_EQ(got_p[j], centred) << "coefficient " << j;
    EXPECT_EQ(got_d[j], static_cast<int64_t>(d)) << "coefficient " << j;
  }
}

TEST(Rbgv, DecryptionRefusesOtherCiphertexts) {
  const Context ctx = make_context(16, 0);
  const Key key = make_key(16, ctx.init_state);
  const RBGV_Ciphertext ct = encrypt(ctx, key, longs(random_plaintext(16, 9), {16}), PtShape(16, {16}));
  // The same a, b, shape and state, wrapped as the base type and as the CKKS type.
  Ciphertext plain(ct.a, ct.b, ct.pt_shape, *ct.state);
  CKKS_Ciphertext ckks(ct.a, ct.b, ct.pt_shape, *ct.state, {1.0});
  EXPECT_THROW(_RBGV()._dec(ctx, key.coefficients, plain, true), std::invalid_argument);
  // Both the inner _dec and the public dec refuse a ciphertext that is not the RBGV type.
  EXPECT_THROW(_RBGV().dec(ctx, key.coefficients, ckks, true), std::invalid_argument);
  // Without a state the missing state is reported first.
  plain.reset_state();
  EXPECT_THROW(_RBGV()._dec(ctx, key.coefficients, plain, true), std::bad_optional_access);
  RBGV_Ciphertext stateless = ct;
  stateless.reset_state();
  EXPECT_THROW(_RBGV()._dec(ctx, key.coefficients, stateless, true), std::bad_optional_access);
}

TEST(Rbgv, EncodingRefusesNonIntegerPlaintexts) {
  const Context ctx = make_context(16, 0);
  // A double tensor fails inside the tensor library with c10::Error, not with the scheme's
  // std::invalid_argument.
  EXPECT_THROW(_RBGV().encode(ctx, at::ones({1, 1, 1, 16}, at::kDouble), std::nullopt), c10::Error);
}

}  // namespace
