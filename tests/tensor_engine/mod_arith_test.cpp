/*
 * Tests the modular kernels mod_mul, mod_add and mod_lift_negative and their scalar forms against
 * values worked out separately: a table of scalar cases with Python-computed results, a bitwise
 * long-division remainder for random products, and element-wise loops over large strided tensors.
 * Each kernel takes one or two operands, a modulus tensor, an in-place flag and an optional output
 * pointer; the tests fix how these choose the result tensor, how broadcast_shape sizes it, which
 * operands the iterator refuses with c10::Error, and that a zero modulus raises
 * std::invalid_argument before any element is written.
 */
#include "tensor_engine/mod_arith.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/intra_op_threads.h"
#include "tensor_engine/exact_arith.h"

namespace tensor_engine {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kPrime62 = 4611686018427387847;  // 2^62 - 57
constexpr int64_t kPrime60 = 1152921504606846883;  // 2^60 - 93
constexpr int64_t kPrime30 = 1073741789;           // 2^30 - 35
constexpr int64_t kTwo62 = int64_t{1} << 62;

// Truncated remainder of a·b by q through binary long division on the
// magnitudes, the sign of the product restored at the end (Python's
// sign(p) * (abs(p) % abs(q))).
int64_t product_remainder_reference(int64_t a, int64_t b, int64_t q) {
  // |a · b| is at most 2^126, so the signed 128-bit product is exact.
  const __int128 product = static_cast<__int128>(a) * b;
  // Negating after the cast to unsigned takes the magnitude without signed overflow.
  const unsigned __int128 magnitude =
      product < 0 ? -static_cast<unsigned __int128>(product)
                  : static_cast<unsigned __int128>(product);
  // Only the modulus' magnitude is used, so q = -7 acts as 7 and INT64_MIN as 2^63.
  const unsigned __int128 divisor =
      q < 0 ? -static_cast<unsigned __int128>(static_cast<__int128>(q))
            : static_cast<unsigned __int128>(q);
  unsigned __int128 remainder = 0;
  // Shifts in one dividend bit at a time from the top and subtracts the divisor whenever the
  // partial remainder reaches it: 15 (1111) by 7 runs 1, 3, 7 → 0, 1, leaving 1.
  for (int bit = 127; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((magnitude >> bit) & 1);
    if (remainder >= divisor) {
      remainder -= divisor;
    }
  }
  // The remainder is below the divisor, at most 2^63, so it fits int64.
  const int64_t value = static_cast<int64_t>(static_cast<uint64_t>(remainder));
  // The sign follows the product, not q: -15 gives -1 for q = 7 and for q = -7, and 15 gives 1 for
  // either.
  return product < 0 ? -value : value;
}

at::Tensor int64_tensor(std::vector<int64_t> values, at::IntArrayRef sizes) {
  return at::tensor(values, at::kLong).reshape(sizes);
}

at::Tensor scalar_tensor(int64_t value) {
  return at::scalar_tensor(value, at::kLong);
}

// Selects which scalar function and which kernel a table row runs through.
enum class Op { kMul, kAdd, kLift };

struct ScalarCase {
  const char* name;
  Op op;
  int64_t a;
  int64_t b;  // unused by the lift
  int64_t q;
  int64_t expected;  // computed with Python integers
};

// INT64_MAX · 2 = 2^64 - 2 leaves 2^63 - 2 modulo 2^63. 2^62 · 29 has high 64-bit word 7, equal to
// q = 7, and since 2^62 ≡ 4 (mod 7) the result is 29 · 4 mod 7 = 4; 2^62 · 27 has high word 6 and
// gives 3. Add subtracts q at most once, so 12 + 6 gives 11. Lift adds q once to negatives only:
// -8 gives -1, and INT64_MIN + 2^62 - 57 = -2^62 - 57.
const std::vector<ScalarCase> kScalarCases = {
    {"mul: sign of the product kept", Op::kMul, -3, 5, 7, -1},
    {"mul: positive small", Op::kMul, 3, 5, 7, 1},
    {"mul: q = 3", Op::kMul, 5, 7, 3, 2},
    {"mul: q = 3, negative product", Op::kMul, -5, 7, 3, -2},
    {"mul: residues near 2^62", Op::kMul, kPrime62 - 1, kPrime62 - 2, kPrime62, 2},
    {"mul: mixed residues near 2^62", Op::kMul, kPrime62 / 2 + 12345,
     kPrime62 - 7, kPrime62, 2305843009213607512},
    {"mul: INT64_MAX squared mod prime near 2^62", Op::kMul, kMax, kMax,
     kPrime62, 12769},
    {"mul: INT64_MAX squared mod 3", Op::kMul, kMax, kMax, 3, 1},
    {"mul: INT64_MIN squared", Op::kMul, kMin, kMin, kPrime62, 12996},
    {"mul: INT64_MIN times INT64_MAX", Op::kMul, kMin, kMax, kPrime62, -12882},
    {"mul: negative times negative", Op::kMul, -(kPrime62 - 1),
     -(kPrime62 - 2), kPrime62, 2},
    {"mul: negative modulus, negative product", Op::kMul, -3, 5, -7, -1},
    {"mul: negative modulus, positive product", Op::kMul, 3, 5, -7, 1},
    {"mul: modulus INT64_MIN", Op::kMul, kMax, 2, kMin, 9223372036854775806},
    {"mul: exact multiple", Op::kMul, kPrime62, 5, kPrime62, 0},
    {"mul: negative exact multiple", Op::kMul, -kPrime62, 5, kPrime62, 0},
    {"mul: modulus one", Op::kMul, 123456789, 987654321, 1, 0},
    {"mul: high word of the product equals q", Op::kMul, kTwo62, 29, 7, 4},
    {"mul: high word of the product just below q", Op::kMul, kTwo62, 27, 7, 3},
    {"mul: residues near 2^30", Op::kMul, kPrime30 - 1, kPrime30 - 3, kPrime30, 3},
    {"mul: residues near 2^60", Op::kMul, kPrime60 - 1, kPrime60 - 5, kPrime60, 5},
    {"mul: unreduced operand near 2^63", Op::kMul, kMax - 5, kPrime60 - 1,
     kPrime60, 1152921504606846145},
    {"add: (q-1) + (q-1)", Op::kAdd, 6, 6, 7, 5},
    {"add: (2q-2) + (q-1) subtracts once", Op::kAdd, 12, 6, 7, 11},
    {"add: sum equal to q", Op::kAdd, 3, 4, 7, 0},
    {"add: sum below q", Op::kAdd, 2, 4, 7, 6},
    {"add: negative sum stays negative", Op::kAdd, -5, 2, 7, -3},
    {"add: residues near 2^62", Op::kAdd, kPrime62 - 1, kPrime62 - 1, kPrime62,
     kPrime62 - 2},
    {"add: sum wraps past INT64_MAX", Op::kAdd, kMax, 1, 7, kMin},
    {"lift: -q gives 0", Op::kLift, -7, 0, 7, 0},
    {"lift: -q-1 stays negative", Op::kLift, -8, 0, 7, -1},
    {"lift: -1 gives q-1", Op::kLift, -1, 0, 7, 6},
    {"lift: 0 unchanged", Op::kLift, 0, 0, 7, 0},
    {"lift: q unchanged", Op::kLift, 7, 0, 7, 7},
    {"lift: INT64_MIN", Op::kLift, kMin, 0, kPrime62, -4611686018427387961},
};

// Runs a row through the scalar function for its operation.
int64_t apply_scalar(const ScalarCase& row) {
  switch (row.op) {
    case Op::kMul: return mul_mod_signed(row.a, row.b, row.q);
    case Op::kAdd: return add_mod_once(row.a, row.b, row.q);
    case Op::kLift: return lift_negative(row.a, row.q);
  }
  // Reached only for a value outside the three enumerators.
  return 0;
}

// Wraps each operand in a [1] tensor and calls the kernel with no in-place write and no given
// output, so a new tensor comes back.
at::Tensor apply_kernel(const ScalarCase& row) {
  const at::Tensor a = int64_tensor({row.a}, {1});
  const at::Tensor b = int64_tensor({row.b}, {1});
  const at::Tensor q = int64_tensor({row.q}, {1});
  switch (row.op) {
    case Op::kMul: return mod_mul(a, b, q, false, nullptr);
    case Op::kAdd: return mod_add(a, b, q, false, nullptr);
    case Op::kLift: return mod_lift_negative(a, q, false, nullptr);
  }
  return {};
}

TEST(ModArith, ScalarRulesMatchBigIntegerValues) {
  for (const ScalarCase& row : kScalarCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(apply_scalar(row), row.expected);
    EXPECT_EQ(apply_kernel(row).item<int64_t>(), row.expected);
    // Products are also checked against the long-division reference and the generic function,
    // tying each table value to two further computations.
    if (row.op == Op::kMul) {
      EXPECT_EQ(product_remainder_reference(row.a, row.b, row.q), row.expected);
      EXPECT_EQ(mul_mod_signed_generic(row.a, row.b, row.q), row.expected);
    }
  }
}

// Random operands across the fast path (reduced residues) and the generic
// one (operands far above q, negative products, negative moduli).
TEST(ModArith, RandomProductsMatchLongDivision) {
  std::mt19937_64 rng(20240605);
  std::uniform_int_distribution<int64_t> any_int64(kMin, kMax);
  const std::vector<int64_t> moduli = {3, 7, kPrime30, kPrime60, kPrime62,
                                       kMax, kMin, -kPrime60, -3};
  for (const int64_t q : moduli) {
    // Magnitude through unsigned negation: INT64_MIN gives 2^63, whose residues up to 2^63 - 1
    // still fit int64.
    const uint64_t magnitude = q < 0 ? 0 - static_cast<uint64_t>(q) : q;
    std::uniform_int_distribution<uint64_t> residue(0, magnitude - 1);
    for (int trial = 0; trial < 2000; ++trial) {
      const int64_t reduced_a = static_cast<int64_t>(residue(rng));
      const int64_t reduced_b = static_cast<int64_t>(residue(rng));
      const int64_t wide_a = any_int64(rng);
      const int64_t wide_b = any_int64(rng);
      // Four operand mixes per trial: both reduced, the first negated, both drawn from the whole
      // int64 range, and a wide one times a reduced one.
      for (const auto& [a, b] : {std::pair{reduced_a, reduced_b},
                                 std::pair{-reduced_a, reduced_b},
                                 std::pair{wide_a, wide_b},
                                 std::pair{wide_a, reduced_b}}) {
        ASSERT_EQ(mul_mod_signed(a, b, q), product_remainder_reference(a, b, q))
            << a << " * " << b << " mod " << q;
      }
    }
  }
}

// Large, broadcast and strided operands through the element-wise iterator,
// with several threads so that for_each splits the range.
TEST(ModArith, LargeStridedOperandsMatchElementwiseReference) {
  const test_support::IntraOpThreads threads(4);
  const at::Tensor primes = int64_tensor(
      {kPrime60, kPrime60 - 92, kPrime62, kPrime30, 3, 7, kPrime62 - 58, 97}, {8});
  // a: transposed (strided) residues, b: residues, with one sign flipped.
  const at::Tensor a =
      (at::randint(0, kMax, {8192, 8}, at::kLong) % primes).t().contiguous().t();
  // Transposing, copying and transposing back keeps sizes [8192, 8] but gives column-major
  // strides, which this assertion confirms.
  ASSERT_FALSE(a.is_contiguous());
  // Draws below 2^63 - 1, reduced by each column's prime, lie in [0, q).
  const at::Tensor b = at::randint(0, kMax, {8192, 8}, at::kLong) % primes;
  // randint(0, 2) gives 0 or 1, so mul(2).sub(1) gives -1 or 1 per row, broadcast over the eight
  // columns: whole rows of b change sign.
  const at::Tensor b_signed = b * at::randint(0, 2, {8192, 1}, at::kLong).mul(2).sub(1);

  const at::Tensor product = mod_mul(a, b_signed, primes, false, nullptr);
  const at::Tensor sum = mod_add(a, b, primes, false, nullptr);
  // The product is fed back in, so lift sees values of both signs.
  const at::Tensor lifted = mod_lift_negative(product, primes, false, nullptr);

  ASSERT_EQ(product.sizes(), at::IntArrayRef({8192, 8}));
  const auto a_at = a.accessor<int64_t, 2>();
  const auto b_at = b.accessor<int64_t, 2>();
  const auto b_signed_at = b_signed.accessor<int64_t, 2>();
  const auto product_at = product.accessor<int64_t, 2>();
  const auto sum_at = sum.accessor<int64_t, 2>();
  const auto lifted_at = lifted.accessor<int64_t, 2>();
  const auto primes_at = primes.accessor<int64_t, 1>();
  for (int64_t row = 0; row < 8192; ++row) {
    for (int64_t col = 0; col < 8; ++col) {
      const int64_t q = primes_at[col];
      // a is non-negative, so the product's sign is that of its row in b_signed.
      const int64_t expected_product =
          product_remainder_reference(a_at[row][col], b_signed_at[row][col], q);
      ASSERT_EQ(product_at[row][col], expected_product) << row << "," << col;
      const int64_t plain_sum = a_at[row][col] + b_at[row][col];
      // a and b are both below q, so their sum is below 2q and one subtraction reaches [0, q).
      ASSERT_EQ(sum_at[row][col], plain_sum >= q ? plain_sum - q : plain_sum);
      // A negative remainder lies in (-q, 0), so adding q once makes it canonical.
      ASSERT_EQ(lifted_at[row][col],
                expected_product < 0 ? expected_product + q : expected_product);
    }
  }
}

struct ShapeCase {
  const char* name;
  std::vector<int64_t> a, b, q, expected;
};

TEST(ModArith, BroadcastShapeKeepsTheLargerSizeRightAligned) {
  // Sizes are aligned from the right and each axis takes the larger size: [2] against [3] gives
  // [3] with no error, and 0 against 1 gives 1 where ordinary broadcasting would give 0.
  const std::vector<ShapeCase> cases = {
      {"all 0-dimensional", {}, {}, {}, {}},
      {"column against row", {4, 1}, {3}, {1}, {4, 3}},
      {"prime axis broadcast", {2, 5, 3}, {5, 3}, {3}, {2, 5, 3}},
      {"sizes that cannot broadcast pass", {2}, {3}, {1}, {3}},
      {"zero against one keeps one", {2, 0}, {2, 1}, {1}, {2, 1}},
  };
  for (const ShapeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const at::Tensor a = at::zeros(row.a, at::kLong);
    const at::Tensor b = at::zeros(row.b, at::kLong);
    const at::Tensor q = at::ones(row.q, at::kLong);
    EXPECT_EQ(broadcast_shape(a, b, q), row.expected);
  }
  // broadcast_shape also accepts just two tensors.
  EXPECT_EQ(broadcast_shape(at::zeros({4, 1}, at::kLong), at::zeros({3}, at::kLong)),
            (std::vector<int64_t>{4, 3}));
}

TEST(ModArith, InPlaceOnSmallerFirstOperandReturnsNewTensor) {
  // a is [4, 1] and q is [3], so the [4, 3] result cannot be stored in a and a new tensor comes
  // back despite the flag.
  const at::Tensor a = int64_tensor({-1, 2, -7, 0}, {4, 1});
  const at::Tensor before = a.clone();
  const at::Tensor q = int64_tensor({5, 7, 11}, {3});
  const at::Tensor result = mod_lift_negative(a, q, true, nullptr);
  EXPECT_EQ(result.sizes(), at::IntArrayRef({4, 3}));
  EXPECT_FALSE(result.is_same(a));
  EXPECT_TRUE(at::equal(a, before));
  // Row -7 shows the single lift: -7 + 5 = -2 stays negative, -7 + 7 = 0 and -7 + 11 = 4.
  EXPECT_TRUE(at::equal(
      result, int64_tensor({4, 6, 10, 2, 2, 2, -2, 0, 4, 0, 0, 0}, {4, 3})));
}

TEST(ModArith, InPlaceWithMatchingShapeOverwritesFirstOperand) {
  at::Tensor a = int64_tensor({1, 2, 3, 4, 5, 6}, {2, 3});
  // The address is taken before the call to show the result is written into a's own memory.
  const void* storage = a.data_ptr();
  const at::Tensor b = int64_tensor({6, 6, 6, 6, 6, 6}, {2, 3});
  const at::Tensor q = int64_tensor({7}, {1});
  const at::Tensor result = mod_mul(a, b, q, true, nullptr);
  EXPECT_TRUE(result.is_same(a));
  EXPECT_EQ(a.data_ptr(), storage);
  // 6 · k mod 7 for k = 1 to 6 runs 6, 5, 4, 3, 2, 1.
  EXPECT_TRUE(at::equal(a, int64_tensor({6, 5, 4, 3, 2, 1}, {2, 3})));
}

TEST(ModArith, GivenOutputReceivesResultWhateverTheFlag) {
  const at::Tensor a = int64_tensor({1, 2, 3}, {3});
  const at::Tensor b = int64_tensor({6, 6, 6}, {3});
  const at::Tensor q = int64_tensor({7}, {1});
  at::Tensor out = at::full({3}, -1, at::kLong);
  // A given output wins over the in-place flag, so a keeps its values; 7, 8 and 9 reduce to 0, 1
  // and 2.
  const at::Tensor result = mod_add(a, b, q, true, &out);
  EXPECT_TRUE(result.is_same(out));
  EXPECT_TRUE(at::equal(out, int64_tensor({0, 1, 2}, {3})));
  EXPECT_TRUE(at::equal(a, int64_tensor({1, 2, 3}, {3})));

  // An output of another shape is resized to the result's shape.
  at::Tensor wrong_shape = at::empty({0}, at::kLong);
  mod_add(a, b, q, false, &wrong_shape);
  EXPECT_TRUE(at::equal(wrong_shape, int64_tensor({0, 1, 2}, {3})));

  // The output may be one of the inputs (as when a transform scales its own
  // output).
  at::Tensor values = int64_tensor({3, 4, 5}, {3});
  mod_mul(values, b, q, false, &values);
  // 18, 24 and 30 modulo 7 give 4, 3 and 2, written back over the input.
  EXPECT_TRUE(at::equal(values, int64_tensor({4, 3, 2}, {3})));
}

TEST(ModArith, ZeroDimensionalAndEmptyOperands) {
  const at::Tensor product =
      mod_mul(scalar_tensor(-3), scalar_tensor(5), scalar_tensor(7), false, nullptr);
  EXPECT_EQ(product.dim(), 0);
  EXPECT_EQ(product.item<int64_t>(), -1);

  const at::Tensor empty = at::empty({0, 3}, at::kLong);
  const at::Tensor q = int64_tensor({5, 7, 11}, {3});
  // The size rule gives 1 where an empty axis meets a broadcast one; the
  // iterator then resizes that tensor to the empty iteration shape.
  EXPECT_EQ(mod_add(empty, empty, q, false, nullptr).sizes(), at::IntArrayRef({0, 3}));
  EXPECT_EQ(mod_mul(empty, empty, q, true, nullptr).sizes(), at::IntArrayRef({0, 3}));
  EXPECT_EQ(mod_lift_negative(at::empty({2, 0}, at::kLong), int64_tensor({7}, {1}),
                              false, nullptr)
                .sizes(),
            at::IntArrayRef({2, 0}));
}

TEST(ModArith, IteratorRefusesBadOperands) {
  const at::Tensor q = int64_tensor({7}, {1});
  const at::Tensor two = at::ones({2}, at::kLong);
  const at::Tensor three = at::ones({3}, at::kLong);
  // broadcast_shape accepts [2] against [3], so this refusal comes from the iterator.
  EXPECT_THROW(mod_mul(two, three, q, false, nullptr), c10::Error) << "shapes";
  // Mixed int32 and int64 operands are refused, and so is a shared element type other than int64.
  EXPECT_THROW(mod_add(two, two.to(at::kInt), q, false, nullptr), c10::Error)
      << "mixed element types";
  EXPECT_THROW(mod_add(two.to(at::kInt), two.to(at::kInt), q.to(at::kInt), false,
                       nullptr),
               c10::Error)
      << "one element type other than int64";
  // expand gives stride 0, so three output elements share one memory location.
  at::Tensor expanded = at::zeros({1}, at::kLong).expand({3});
  EXPECT_THROW(mod_lift_negative(three, q, false, &expanded), c10::Error)
      << "output with internal overlap";
}

struct ZeroModulusCase {
  const char* name;
  at::Tensor a;
  at::Tensor q;
};

TEST(ModArith, ZeroModulusIsRefusedBeforeAnythingIsWritten) {
  // 3 · 32768 + 5 = 98309 moduli with the zero in the last one, so only a check that reaches the
  // end of the modulus tensor finds it.
  const int64_t large = 3 * 32768 + 5;
  at::Tensor large_q = at::full({large}, kPrime60, at::kLong);
  large_q[large - 1] = 0;
  // The zero sits among per-column moduli, in a stride-0 expansion, in a 0-D tensor, last of many,
  // and beside an empty operand where no element would be computed.
  const std::vector<ZeroModulusCase> cases = {
      {"zero among the primes", at::ones({4, 3}, at::kLong),
       int64_tensor({5, 0, 7}, {3})},
      {"zero broadcast from one element", at::ones({4, 3}, at::kLong),
       at::zeros({1}, at::kLong).expand({4, 3})},
      {"0-dimensional zero", at::ones({4, 3}, at::kLong), scalar_tensor(0)},
      {"zero in the last of many per-element moduli", at::ones({large}, at::kLong),
       large_q},
      {"zero with an empty operand", at::ones({0, 3}, at::kLong),
       int64_tensor({5, 0, 7}, {3})},
  };
  for (const ZeroModulusCase& row : cases) {
    SCOPED_TRACE(row.name);
    const at::Tensor a_before = row.a.clone();
    // Filled with 42 so any partial write shows after the throw.
    at::Tensor out = at::full(row.a.sizes(), 42, at::kLong);
    // A zero modulus raises std::invalid_argument, not c10::Error, on the given-output path and on
    // the in-place path alike.
    EXPECT_THROW(mod_mul(row.a, row.a, row.q, false, &out), std::invalid_argument);
    EXPECT_TRUE(at::all(out == 42).item<bool>());
    EXPECT_THROW(mod_mul(row.a, row.a, row.q, true, nullptr), std::invalid_argument);
    EXPECT_TRUE(at::equal(row.a, a_before));
  }
  // A modulus of another element type is the iterator's error, zero or not.
  EXPECT_THROW(mod_mul(at::ones({3}, at::kLong), at::ones({3}, at::kLong),
                       at::zeros({3}, at::kInt), false, nullptr),
               c10::Error);
}

}  // namespace
}  // namespace tensor_engine
