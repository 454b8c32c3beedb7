// Context arithmetic against independent oracles: Garner's CRT in unsigned
// 128-bit arithmetic, exact big-integer sums reduced once, direct evaluation
// of the transforms with the roots read back from the builder's tables.
#include "context_utils/context_arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/big_integer.h"
#include "context_utils/context.h"
#include "support/context_builder.h"
#include "support/residue_oracle.h"

namespace {

using context_utils::BigInteger;
using context_utils::Context;
using context_utils::ModState;
using u128 = unsigned __int128;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// These two helpers convert between decimal text and BigInteger, so expected values in the cases
// below can be written as decimal text.
BigInteger big(const std::string& decimal) { return BigInteger::parse(decimal.c_str()); }
std::string text(const BigInteger& v) { return BigInteger::to_string(v); }

// Stores the value as 64-bit limbs, least significant first, with no high zero limb. For example,
// 2^64 + 5 gives limbs {5, 1`}, and zero gives an empty limb list.
BigInteger from_u128(u128 v) {
  BigInteger b;
  for (; v != 0; v >>= 64) b.limbs.push_back(static_cast<uint64_t>(v));
  return b;
}

// Both factors are reduced below q first. Because q is below 2^64, their product stays below 2^128
// and cannot wrap in 128 bits.
u128 mul_mod(u128 a, u128 b, u128 q) {  // q < 2^64
  return (a % q) * (b % q) % q;
}

// Right-to-left square-and-multiply. With a prime q and exponent q - 2, this yields the inverse
// modulo q by Fermat's little theorem.
u128 pow_mod(u128 base, u128 exponent, u128 q) {
  u128 result = 1;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = mul_mod(result, base, q);
    base = mul_mod(base, base, q);
  }
  return result;
}

// C++ `%` truncates toward zero, so a negative remainder is lifted by q. For example, v = -1 and q
// = 5 give r = -1 and then 4. The cast of q to int64 requires q < 2^63.
u128 canonical(int64_t v, uint64_t q) {
  const int64_t r = v % static_cast<int64_t>(q);
  return static_cast<u128>(r < 0 ? r + static_cast<int64_t>(q) : r);
}

// Fills only the active modulus, the prime count, the prime tensor and the reconstruction terms.
// Every other ModState field keeps its default value.
ModState mod_state(const std::vector<int64_t>& primes, const BigInteger& q,
                   const std::vector<BigInteger>& terms) {
  ModState state;
  state.active_q = q;
  state.active_len_q_list = static_cast<int32_t>(primes.size());
  state.active_q_list = at::tensor(primes, at::kLong);
  state.active_reconstruction_terms = terms;
  return state;
}

// Flattens the rows and reshapes them to one row per input row. Every row must have the same
// length for the reshape to split them back.
at::Tensor rows_of(const std::vector<std::vector<int64_t>>& rows) {
  std::vector<int64_t> flat;
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return at::tensor(flat, at::kLong).reshape({static_cast<int64_t>(rows.size()), -1});
}

TEST(CrtReconstruct, TwoPrimesNear2To61AgainstGarnerIn128Bits) {
  // T0 = q1 * (q1^-1 mod q0) and T1 = q0 * (q0^-1 mod q1) are built below. Each is 1 modulo its
  // own prime and 0 modulo the other one, which are the textbook CRT terms.
  const std::vector<int64_t> primes = test_support::choose_primes(16, {61, 61});
  const uint64_t q0 = primes[0], q1 = primes[1];
  const u128 q = u128(q0) * q1;
  const u128 inv_q1 = pow_mod(q1, q0 - 2, q0);  // q1^-1 mod q0
  const u128 inv_q0 = pow_mod(q0, q1 - 2, q1);  // q0^-1 mod q1
  const ModState state = mod_state(primes, from_u128(q),
                                   {from_u128(u128(q1) * inv_q1), from_u128(u128(q0) * inv_q0)});

  std::mt19937_64 rng(31);
  // The fixed rows cover all zeros, both int64 extremes in either order, and -1 everywhere. The
  // last row pairs q0 - 1 with q1, and q1 is itself a zero residue.
  std::vector<std::vector<int64_t>> rows = {
      {0, 0}, {kMin, kMax}, {kMax, kMin}, {-1, -1}, {static_cast<int64_t>(q0) - 1, static_cast<int64_t>(q1)}};
  for (int i = 0; i < 300; ++i) {
    const int64_t a = static_cast<int64_t>(rng()), b = static_cast<int64_t>(rng());
    // Even iterations keep full-range int64 values. Odd iterations fold the values into (-q, q)
    // with the truncating `%`, so negative residues of small size also appear.
    rows.push_back(i % 2 == 0 ? std::vector<int64_t>{a, b}
                              : std::vector<int64_t>{a % static_cast<int64_t>(q0), b % static_cast<int64_t>(q1)});
  }
  const at::Tensor residues = rows_of(rows);
  const std::vector<BigInteger> values = state.crt_reconstruct(residues, state.active_q);
  ASSERT_EQ(values.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const u128 a0 = canonical(rows[i][0], q0), a1 = canonical(rows[i][1], q1);
    // Garner's step computes h = (a1 - a0) * q0^-1 mod q1. Adding q1 before the subtraction keeps
    // the unsigned arithmetic from wrapping, and a0 % q1 is needed because a0 may exceed q1.
    const u128 h = mul_mod((a1 + q1 - a0 % q1) % q1, inv_q0, q1);
    // Since a0 < q0 and h < q1, the expected value lies in [0, q0 q1), which is below 2^122.
    const u128 expected = a0 + u128(q0) * h;
    // Limbs are compared directly, so the reconstructed value must carry no high zero limb either.
    EXPECT_EQ(values[i].limbs, from_u128(expected).limbs) << "row " << i;
    EXPECT_FALSE(values[i].negative);
  }
  // Residues of another element type are read one by one and agree.
  const at::Tensor small_rows = residues.narrow(0, 5, 100).remainder(1 << 30).to(at::kInt);
  const std::vector<BigInteger> from_int32 = state.crt_reconstruct(small_rows, state.active_q);
  const std::vector<BigInteger> from_int64 = state.crt_reconstruct(small_rows.to(at::kLong), state.active_q);
  for (size_t i = 0; i < from_int32.size(); ++i) EXPECT_EQ(text(from_int32[i]), text(from_int64[i]));
}

TEST(CrtReconstruct, PrimesThreeAndFive) {
  // For primes 3 and 5, T0 = 10 (1 mod 3, 0 mod 5) and T1 = 6 (0 mod 3, 1 mod 5).
  const ModState state = mod_state({3, 5}, big("15"), {big("10"), big("6")});
  struct Case {
    const char* name;
    std::vector<int64_t> residues;
    const char* modulus;
    const char* expected;
  };
  // Worked cases: {2, 3} gives 20 + 18 = 38, and 38 mod 15 = 8. {-1, -2} gives -22, which is 8 mod
  // 15. {-3, -5} gives -60, which must come out as an unsigned zero. A third residue has no term
  // to pair with.
  const std::vector<Case> cases = {
      {"canonical", {2, 3}, "15", "8"},
      {"negative", {-1, -2}, "15", "8"},
      {"zero", {0, 0}, "15", "0"},
      {"negative_multiples_give_an_unsigned_zero", {-3, -5}, "15", "0"},
      {"shifted_by_multiples_of_each_prime", {2 + 3 * 1000, 3 - 5 * 7}, "15", "8"},
      {"surplus_residues_ignored", {2, 3, 99}, "15", "8"},
      // Another modulus reduces the accumulator as the steps leave it:
      // -10, then -10 + 0 -> -10; -10 mod 7 = -3, lifted to 4.
      {"other_modulus_after_negative_steps", {-1, 0}, "7", "4"},
      {"other_modulus", {2, 3}, "7", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case becomes a single row with one column per residue.
    const at::Tensor residues = at::tensor(c.residues, at::kLong).reshape({1, -1});
    const std::vector<BigInteger> values = state.crt_reconstruct(residues, big(c.modulus));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(text(values[0]), c.expected);
    EXPECT_FALSE(values[0].negative);
    // The comparison checks the numeric value regardless of the sign flag, in addition to the text
    // check.
    EXPECT_EQ(BigInteger::compare(values[0], big(c.expected)), 0);
  }
}

TEST(CrtReconstruct, RowsInRowMajorOrderOfTheLeadingAxes) {
  const ModState state = mod_state({3, 5}, big("15"), {big("10"), big("6")});
  std::vector<int64_t> flat;
  // Every value is below 15, so reconstruction must return it exactly.
  const std::vector<int> xs = {14, 0, 7, 11, 3, 8};
  for (int x : xs) {
    flat.push_back(x % 3);
    flat.push_back(x % 5);
  }
  const std::vector<BigInteger> values =
      state.crt_reconstruct(at::tensor(flat, at::kLong).reshape({2, 3, 2}), state.active_q);
  ASSERT_EQ(values.size(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(text(values[i]), std::to_string(xs[i]));

  // With no terms, the sum over terms is empty, so every row yields 0.
  const ModState no_terms = mod_state({3, 5}, big("15"), {});
  for (const BigInteger& v : no_terms.crt_reconstruct(rows_of({{2, 3}, {1, 1}}), big("15"))) {
    EXPECT_EQ(text(v), "0");
  }
  // An empty batch returns an empty vector even with a zero modulus, which is refused for a
  // non-empty batch below.
  EXPECT_TRUE(state.crt_reconstruct(at::zeros({0, 2}, at::kLong), big("0")).empty());
}

// A zero or negative active Q, or a zero modulus argument (even when written "-0"), raises
// invalid_argument. A row with fewer residues than primes raises a c10::Error instead.
TEST(CrtReconstruct, RefusesModuliThatAreNotPositiveAndShortRows) {
  const at::Tensor residues = rows_of({{2, 3}});
  const std::vector<BigInteger> terms = {big("10"), big("6")};
  EXPECT_THROW(mod_state({3, 5}, big("0"), terms).crt_reconstruct(residues, big("15")),
               std::invalid_argument);
  EXPECT_THROW(mod_state({3, 5}, big("-15"), terms).crt_reconstruct(residues, big("15")),
               std::invalid_argument);
  EXPECT_THROW(mod_state({3, 5}, big("15"), terms).crt_reconstruct(residues, big("0")),
               std::invalid_argument);
  EXPECT_THROW(mod_state({3, 5}, big("15"), terms).crt_reconstruct(residues, big("-0")),
               std::invalid_argument);
  EXPECT_THROW(mod_state({3, 5}, big("15"), terms).crt_reconstruct(rows_of({{2}}), big("15")),
               c10::Error);
}

// Many primes, residues anywhere in int64 and terms that are not CRT terms
// (negative, above Q): the result is the exact sum of r_j T_j reduced once.
TEST(CrtReconstruct, ArbitraryTermsGiveTheExactSumModuloQ) {
  test_support::ContextOptions options;
  options.num_primes = 6;
  const Context ctx(test_support::build_context_bytes(options));
  ModState state = ctx.init_state.mod_state;
  const BigInteger q = state.active_q;
  std::mt19937_64 rng(32);
  std::vector<BigInteger> terms = state.active_reconstruction_terms;
  // Term 1 becomes T + Q and term 2 becomes negative and far larger than Q. Term 3 becomes zero,
  // so no term is still a proper CRT term in [0, Q).
  terms[1] = BigInteger::add_signed(terms[1], false, q, false);                 // T + Q
  terms[2] = BigInteger::multiply(terms[2], big("-123456789123456789"));     // negative, large
  terms[3] = big("0");
  state.active_reconstruction_terms = terms;

  std::vector<std::vector<int64_t>> rows = {{kMin, kMin, kMin, kMin, kMin, kMin},
                                            {kMax, kMax, kMax, kMax, kMax, kMax},
                                            {kMin, kMax, -1, 1, 0, kMin}};
  for (int i = 0; i < 200; ++i) {
    std::vector<int64_t> row;
    // Each random value is shifted right arithmetically by 0 to 63 bits. This spreads magnitudes
    // across every size while keeping both signs.
    for (int j = 0; j < 6; ++j) row.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
    rows.push_back(row);
  }
  const std::vector<BigInteger> values = state.crt_reconstruct(rows_of(rows), q);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The oracle builds the exact signed sum of r_j T_j with big integers, reduces it modulo Q
    // only once, and lifts a negative remainder by Q.
    BigInteger sum;
    for (size_t j = 0; j < terms.size(); ++j) {
      const BigInteger p = BigInteger::multiply(BigInteger::from_int(rows[i][j]), terms[j]);
      sum = BigInteger::add_signed(sum, sum.negative, p, p.negative);
    }
    BigInteger expected = BigInteger::mod(sum, q);
    if (BigInteger::is_negative(expected)) expected = BigInteger::add_signed(expected, true, q, false);
    EXPECT_EQ(text(values[i]), text(expected)) << "row " << i;
  }
}

TEST(SelectActive, KeepsOneColumnPerActiveRow) {
  ModState state;
  // Active rows {0, 2} pair with active columns {1, 3}, one column per row.
  state.active_rows = at::tensor(std::vector<int64_t>{0, 2}, at::kLong);
  state.active_cols = at::tensor(std::vector<int64_t>{1, 3}, at::kLong);
  // Element [d][r][c] equals 12d + 4r + c. So (r, c) = (0, 1) gives 1 and 13, and (r, c) = (2, 3)
  // gives 11 and 23, for d = 0 and d = 1.
  const at::Tensor g = at::arange(24, at::kLong).reshape({2, 3, 4});
  const at::Tensor before = g.clone();
  at::Tensor x = g;
  at::Tensor& returned = state.select_active(x);
  // The same reference is returned and x now holds the selection, while g stays unchanged. So x is
  // rebound to a new tensor rather than written through.
  EXPECT_EQ(&returned, &x);
  EXPECT_TRUE(at::equal(x, at::tensor(std::vector<int64_t>{1, 11, 13, 23}, at::kLong).reshape({2, 2})));
  EXPECT_TRUE(at::equal(g, before));

  // The builder's gadget keeps its diagonal: 2^(20 d) mod q_j.
  test_support::ContextOptions options;
  options.num_primes = 3;
  const Context ctx(test_support::build_context_bytes(options));
  // The gadget vector has shape (digits, L, L) with the powers on its diagonal. The defaults give
  // two digits, as the size check below confirms.
  at::Tensor gadget = ctx.params.g_params.g_vec;
  ctx.init_state.mod_state.select_active(gadget);
  ASSERT_EQ(gadget.sizes(), (std::vector<int64_t>{2, 3}));
  for (int64_t j = 0; j < 3; ++j) {
    const uint64_t q = ctx.init_state.mod_state.active_q_list[j].item<int64_t>();
    EXPECT_EQ(gadget[0][j].item<int64_t>(), 1);
    EXPECT_EQ(static_cast<uint64_t>(gadget[1][j].item<int64_t>()), (uint64_t{1} << 20) % q);
  }
}

TEST(ReduceModQList, ResiduesOfEveryElementOnANewLastAxis) {
  const at::Tensor q = at::tensor(std::vector<int64_t>{3, 5}, at::kLong);
  // The result has shape x.shape + [len(q)], with entry [i][j] = x_i mod q_j in [0, q_j). For
  // example, -1 gives 2 and 4, and 7 gives 1 and 2.
  const at::Tensor r = context_utils::reduce_mod_q_list(q, at::tensor(std::vector<int64_t>{-1, 7}, at::kLong));
  EXPECT_TRUE(at::equal(r, at::tensor(std::vector<int64_t>{2, 4, 1, 2}, at::kLong).reshape({2, 2})));

  // A prime of -1 meets the most negative value without trapping.
  const at::Tensor odd = at::tensor(std::vector<int64_t>{-1, 7}, at::kLong);
  const at::Tensor s = context_utils::reduce_mod_q_list(odd, at::tensor(std::vector<int64_t>{kMin, 5}, at::kLong));
  // The expected value is computed in 128 bits, because kMin % -1 overflows in plain int64
  // arithmetic.
  const int64_t min_mod_7 = static_cast<int64_t>(((static_cast<__int128>(kMin) % 7) + 7) % 7);
  EXPECT_TRUE(at::equal(s, at::tensor(std::vector<int64_t>{0, min_mod_7, 0, 5}, at::kLong).reshape({2, 2})));

  // A zero prime raises c10::Error rather than dividing.
  EXPECT_THROW(context_utils::reduce_mod_q_list(at::tensor(std::vector<int64_t>{3, 0}, at::kLong),
                                                at::tensor(std::vector<int64_t>{1}, at::kLong)),
               c10::Error);
}

// ---- transforms with the builder's tables ----

int64_t bit_reverse(int64_t k, int64_t n) {
  // Reverses the log2(n) low bits of k, so n must be a power of two. For example, n = 8 and k = 1
  // give 4, which is n/2.
  int64_t r = 0;
  for (int64_t bit = 1; bit < n; bit <<= 1) r = (r << 1) | ((k & bit) ? 1 : 0);
  return r;
}

// sum_j a_j psi^((2k+1) j) mod q, psi read from the table: column brv(1) = n/2.
std::vector<int64_t> evaluate(const std::vector<int64_t>& a, const at::Tensor& psi_row, uint64_t q) {
  const int64_t n = static_cast<int64_t>(a.size());
  const uint64_t psi = static_cast<uint64_t>(psi_row[bit_reverse(1, n)].item<int64_t>());
  return test_support::ntt_direct(a, psi, q);
}

std::vector<int64_t> values_of(const at::Tensor& t) {
  // contiguous() makes the raw pointer read the values in logical order.
  const at::Tensor c = t.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

TEST(CrtNtt, KeyWithAModulusAxisGoesToEveryPrime) {
  test_support::ContextOptions options;
  options.n = 32;
  options.num_primes = 3;
  const Context ctx(test_support::build_context_bytes(options));
  const auto& state = ctx.init_state.crt_state;
  std::mt19937_64 rng(33);
  std::vector<int64_t> key(32);
  // The key is ternary, with every coefficient in {-1, 0, 1}.
  for (auto& k : key) k = static_cast<int64_t>(rng() % 3) - 1;
  const at::Tensor x = at::tensor(key, at::kLong);
  // With the flag set, a tensor without a modulus axis gains a last axis of L primes, giving (32,
  // 3). The axis -2 names the coefficient axis of that result.
  const at::Tensor y = context_utils::crt_ntt_forward(ctx.params.crt_params, state, x, -2, true);
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{32, 3}));
  // The input key tensor is left unchanged.
  EXPECT_EQ(values_of(x), key);
  for (int64_t l = 0; l < 3; ++l) {
    const uint64_t q = state.mod_state.active_q_list[l].item<int64_t>();
    EXPECT_EQ(values_of(y.select(1, l)), evaluate(key, state.active_psi_arr[l], q)) << "prime " << l;
  }

  // Without the flag a residue tensor keeps its shape, and the inverse undoes it.
  const at::Tensor residues = at::remainder(
      at::randint(-(int64_t{1} << 40), int64_t{1} << 40, {2, 32, 3}, at::kLong),
      state.mod_state.active_q_list);
  const at::Tensor forward =
      context_utils::crt_ntt_forward(ctx.params.crt_params, state, residues.clone(), -2, false);
  ASSERT_EQ(forward.sizes(), residues.sizes());
  const at::Tensor back =
      context_utils::crt_ntt_inverse(ctx.params.crt_params, state, forward.clone(), -2, false);
  EXPECT_TRUE(at::equal(back, residues));
}

TEST(PtPacking, PackEvaluatesToTheSlotsAndUnpackUndoesIt) {
  test_support::ContextOptions options;
  options.is_ckks = false;
  options.n = 16;
  const Context ctx(test_support::build_context_bytes(options));
  const int64_t t = ctx.get_pt_modulus();
  // This value is the builder's default plaintext modulus.
  ASSERT_EQ(t, 65537);
  // Slots lie in [-t, t), so negative slots check that packing reduces them modulo t.
  const at::Tensor slots = at::randint(-t, t, {3, 16}, at::kLong);
  const at::Tensor packed = ctx.pt_pack(slots.clone());
  ASSERT_EQ(packed.sizes(), slots.sizes());
  const at::Tensor psi_row = ctx.params.pt_pack_state.active_psi_arr[0];
  for (int64_t r = 0; r < 3; ++r) {
    // The packed coefficients take the slot values at psi^(2k+1), in slot order.
    EXPECT_EQ(evaluate(values_of(packed[r]), psi_row, t), values_of(at::remainder(slots[r], t)));
  }
  // Unpacking returns the canonical residues in [0, t), not the original signed slots.
  EXPECT_TRUE(at::equal(ctx.pt_unpack(packed.clone()), at::remainder(slots, t)));

  // One packing prime: the caller's tensor is the working tensor.
  at::Tensor work = slots.clone();
  // With a single packing prime the result shares storage with the argument, so the argument
  // itself now holds the packed values.
  const at::Tensor result = ctx.pt_pack(work);
  EXPECT_EQ(result.data_ptr(), work.data_ptr());
  EXPECT_TRUE(at::equal(work, packed));
}

TEST(PtModulus, EntryZeroAsSixtyFourBits) {
  test_support::ContextOptions options;
  options.is_ckks = false;
  morvane_proto::Context msg = test_support::build_context(options);
  // 2^40 + 15 does not fit in 32 bits, so only a full 64-bit read of entry 0 returns it.
  const int64_t wide = (int64_t{1} << 40) + 15;
  *msg.mutable_params()->mutable_pt_mod_state()->mutable_active_q_list() =
      test_support::int64_holder({wide, 3}, {2});
  EXPECT_EQ(Context(msg.SerializeAsString()).get_pt_modulus(), wide);
  // An empty serialized context makes the expression throw c10::Error.
  EXPECT_THROW(Context(std::string()).get_pt_modulus(), c10::Error);
}

}  // namespace
