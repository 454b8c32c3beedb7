/*
 * Checks axis_modsum, which reduces an int64 tensor along one axis modulo broadcast moduli,
 * against modsum_reference, a 128-bit sum taken once per output element and reduced once. A table
 * of SumCase rows goes through expect_matches_reference, which asserts the result shape before
 * comparing values. Further tests cover the serial and multi-threaded walks, the early return when
 * the axis holds at most one element, the running-sum rule for values outside [0, q), the refused
 * arguments, and foreach_reduced_output visiting each output element once. Thread counts are set
 * by an IntraOpThreads object that lives for one pass of a loop.
 */
#include "tensor_engine/axis_modsum.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/intra_op_threads.h"

namespace tensor_engine {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kPrime62 = 4611686018427387847;  // 2^62 - 57
constexpr int64_t kPrime60 = 1152921504606846883;  // 2^60 - 93
constexpr int64_t kPrime30 = 1073741789;           // 2^30 - 35

// Builds a 1-D int64 tensor and reshapes it, so the product of sizes must equal values.size(); an
// empty sizes list turns one value into a 0-D tensor.
at::Tensor int64_tensor(std::vector<int64_t> values, at::IntArrayRef sizes) {
  return at::tensor(values, at::kLong).reshape(sizes);
}

// Sum along `axis` in 128-bit integers, then one remainder; q broadcasts to
// x and is constant along the axis, and every value of x is non-negative.
at::Tensor modsum_reference(const at::Tensor& x, int64_t axis, const at::Tensor& q) {
  // Negative axes count from the end: axis -1 of a 2-D x is dim 1.
  const int64_t dim = axis < 0 ? axis + x.dim() : axis;
  // Moving the reduced axis last and making the copy contiguous puts each output's inputs in one
  // run of length elements, so row * length + k indexes them.
  const at::Tensor values = x.movedim(dim, -1).contiguous();
  // q is expanded to x's full shape and laid out the same way, so modulus[row * length] is that
  // row's modulus; this holds only because q does not vary along the axis.
  const at::Tensor moduli = q.expand(x.sizes()).movedim(dim, -1).contiguous();
  const int64_t length = x.size(dim);
  // An empty reduced axis would make the division below divide by zero, so it gives zero rows; an
  // empty kept axis gives numel 0 and so also zero rows.
  const int64_t rows = length == 0 ? 0 : values.numel() / length;
  const int64_t* value = values.data_ptr<int64_t>();
  const int64_t* modulus = moduli.data_ptr<int64_t>();
  std::vector<int64_t> sums(static_cast<size_t>(rows));
  for (int64_t row = 0; row < rows; ++row) {
    // Each value is below 2^63, so the 128-bit total overflows only after 2^64 of them; five
    // values of 2^62 - 58 already pass int64 but stay far inside __int128.
    __int128 total = 0;
    for (int64_t k = 0; k < length; ++k) {
      total += value[row * length + k];
    }
    // One remainder of the non-negative total lands in [0, q).
    sums[static_cast<size_t>(row)] =
        static_cast<int64_t>(total % static_cast<__int128>(modulus[row * length]));
  }
  // The output shape is x's with the reduced axis removed, so a 1-D x gives a 0-D result.
  std::vector<int64_t> shape = x.sizes().vec();
  shape.erase(shape.begin() + dim);
  return at::tensor(sums, at::kLong).reshape(shape);
}

// Uniform residues below q (broadcast against sizes).
at::Tensor residues(at::IntArrayRef sizes, const at::Tensor& q) {
  // randint's upper bound is exclusive, so draws lie in [0, 2^63 - 2] before the remainder by q.
  return at::remainder(at::randint(0, kMax, sizes, at::kLong), q);
}

struct SumCase {
  std::string name;
  at::Tensor x;
  int32_t axis;
  at::Tensor q;
  // Checked before the values, so a wrong shape stops the row at the assertion.
  std::vector<int64_t> expected_sizes;
};

// The shape is asserted first, so a mismatch returns before at::equal compares tensors of
// different sizes.
void expect_matches_reference(const SumCase& row) {
  SCOPED_TRACE(row.name);
  const at::Tensor result = axis_modsum(row.x, row.axis, row.q);
  ASSERT_EQ(result.sizes(), at::IntArrayRef(row.expected_sizes));
  EXPECT_TRUE(at::equal(result, modsum_reference(row.x, row.axis, row.q)));
}

TEST(AxisModsum, SumsMatchBigIntegerReference) {
  const at::Tensor q62 = int64_tensor({kPrime62}, {1});
  const at::Tensor q60 = int64_tensor({kPrime60}, {1});
  // Eight moduli of very different sizes, one per position of a last axis of size 8, so each kept
  // column is reduced by its own modulus.
  const at::Tensor primes = int64_tensor(
      {kPrime60, kPrime30, 3, 7, kPrime62, kPrime60 - 92, 97, kPrime30 - 2}, {8});
  // Transposing a contiguous [40, 6] gives sizes [6, 40] with strides [1, 6]: axis 1 steps by 6
  // elements, axis 0 by 1.
  const at::Tensor transposed = residues({40, 6}, q60).t();
  // In the first row five entries of kPrime62 - 1 add to about 5 · 2^62, past int64; the second
  // sums 6 + 6 + 6 = 18 and 18 mod 7 = 4; the last reduces an axis of length 5 under an empty
  // leading axis, giving shape [0].
  const std::vector<SumCase> cases = {
      {"K(q-1) near 2^62 overflows a plain int64 sum",
       at::full({5, 3}, kPrime62 - 1, at::kLong), 0, q62, {3}},
      {"three entries q-1 give q-3", at::full({3}, 6, at::kLong), 0,
       int64_tensor({7}, {1}), {}},
      {"transposed input, summed along its strided axis", transposed, 1, q60, {6}},
      {"transposed input, summed along its dense axis", transposed, 0, q60, {40}},
      {"moduli per kept position", residues({5, 12, 8}, primes), 1, primes, {5, 8}},
      {"q of sizes [1] against [5, 7, 2]", residues({5, 7, 2}, q60), 1, q60, {5, 2}},
      {"axis -1", residues({4, 9}, q62), -1, q62, {4}},
      {"axis -3 of a 4-D tensor", residues({2, 3, 4, 5}, q62), -3, q62, {2, 4, 5}},
      {"1-D input gives a 0-D sum", residues({10}, q62), 0, q62, {}},
      {"another axis of size 0", at::empty({0, 5}, at::kLong), 1, q62, {0}},
  };
  for (const SumCase& row : cases) {
    expect_matches_reference(row);
  }
  // The same three sixes checked against a plain number rather than the reference: 18 mod 7 = 4.
  EXPECT_EQ(axis_modsum(at::full({3}, 6, at::kLong), 0, int64_tensor({7}, {1}))
                .item<int64_t>(),
            4);
}

// 512000 elements: with several threads the walk goes through the split
// branch, with one thread it stays serial; the sums are the same.
TEST(AxisModsum, SerialAndSplitWalksGiveTheReferenceSums) {
  const at::Tensor primes = int64_tensor(
      {kPrime60, kPrime30, 3, 7, kPrime62, kPrime60 - 92, 97, kPrime30 - 2}, {8});
  const at::Tensor x = residues({64, 1000, 8}, primes);
  // Each pass keeps its thread count in thread_count until the pass ends.
  for (const int threads : {4, 1}) {
    const test_support::IntraOpThreads thread_count(threads);
    // Axes 0 and 1 leave the last axis, along which the eight moduli vary, so q stays constant
    // along the reduced axis as the reference requires.
    for (const int32_t axis : {0, 1}) {
      std::vector<int64_t> expected_sizes = {64, 1000, 8};
      // Removing the reduced axis from [64, 1000, 8] gives [1000, 8] for axis 0 and [64, 8] for
      // axis 1.
      expected_sizes.erase(expected_sizes.begin() + axis);
      expect_matches_reference({std::to_string(threads) + " threads, axis " +
                                    std::to_string(axis),
                                x, axis, primes, expected_sizes});
    }
    // Reducing the last axis needs one modulus for the whole tensor, because primes varies along
    // that axis.
    const at::Tensor one_modulus = int64_tensor({kPrime62}, {1});
    expect_matches_reference({std::to_string(threads) + " threads, last axis",
                              residues({64, 1000, 8}, one_modulus), 2,
                              one_modulus, {64, 1000}});
  }
}

TEST(AxisModsum, AxisOfAtMostOneElementReturnsTheInputItself) {
  const at::Tensor q = int64_tensor({7}, {1});
  const at::Tensor single = int64_tensor({10, 20, 30, 40, 50, 60}, {3, 1, 2});
  // Axis -2 of a 3-D tensor is axis 1, whose size is 1.
  for (const int32_t axis : {1, -2}) {
    const at::Tensor result = axis_modsum(single, axis, q);
    // is_same means the very input tensor comes back, not a squeezed or reduced copy, so it keeps
    // three dimensions.
    EXPECT_TRUE(result.is_same(single));
    EXPECT_EQ(result.dim(), 3);
    // Reducing would have given 60 mod 7 = 4.
    EXPECT_EQ(result[2][0][1].item<int64_t>(), 60);  // not reduced mod 7
  }
  const at::Tensor empty = at::empty({3, 0}, at::kLong);
  // An axis of size 0 also returns the input itself rather than a [3] tensor of sums.
  EXPECT_TRUE(axis_modsum(empty, 1, q).is_same(empty));
}

// Outside [0, q) the result is the step rule applied first element first;
// a zero modulus subtracts nothing and leaves the wrapping sum.
TEST(AxisModsum, StepRuleOutsideTheResidueRange) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    int64_t q;
    int64_t expected;
  };
  // The expectations follow from adding each element in turn and subtracting q once when the total
  // reaches q: 0 - 5 = -5, then -5 + 12 = 7; and 0 + 12 = 12 becomes 2, then 2 - 5 = -3. With q =
  // 0, INT64_MAX + 1 wraps to INT64_MIN, and 3 - 5 + 4 = 2.
  const std::vector<Case> cases = {
      {"negative first stays below the modulus", {-5, 12}, 10, 7},
      {"large first is reduced once", {12, -5}, 10, -3},
      {"zero modulus: wrapping sum", {kMax, 1}, 0, kMin},
      {"zero modulus: plain sum", {3, -5, 4}, 0, 2},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each case is a 1-D tensor summed along axis 0, so item() reads the 0-D result.
    const at::Tensor x =
        int64_tensor(row.values, {static_cast<int64_t>(row.values.size())});
    EXPECT_EQ(axis_modsum(x, 0, int64_tensor({row.q}, {1})).item<int64_t>(),
              row.expected);
  }
}

TEST(AxisModsum, LibraryRefusesBadArguments) {
  // x has sizes [5, 2], so the accepted axes are -2 to 1.
  const at::Tensor x = at::ones({5, 2}, at::kLong);
  const at::Tensor q = int64_tensor({7}, {1});
  EXPECT_THROW(axis_modsum(x, 2, q), c10::Error) << "axis past the end";
  EXPECT_THROW(axis_modsum(x, -3, q), c10::Error) << "axis before the start";
  EXPECT_THROW(axis_modsum(x.to(at::kInt), 0, q), c10::Error) << "int32 values";
  EXPECT_THROW(axis_modsum(x, 0, q.to(at::kInt)), c10::Error) << "int32 moduli";
  // A [3] modulus cannot broadcast to [5, 2], where [1] or [2] could.
  EXPECT_THROW(axis_modsum(x, 0, at::ones({3}, at::kLong)), c10::Error)
      << "moduli that do not broadcast";
}

// The walk calls its loop exactly once per output element, each time with
// the whole reduced extent, in the serial walk and through the split.
TEST(AxisModsum, WalkVisitsEveryOutputElementOnce) {
  // Output [64, 1, 8] keeps the reduced axis at size 1, and resize_outputs(false) holds it there,
  // so the iterator reduces x's axis of 1000 elements; q of [8] broadcasts along the last axis.
  const at::Tensor x = at::ones({64, 1000, 8}, at::kLong);
  const at::Tensor q = at::ones({8}, at::kLong);
  for (const int threads : {4, 1}) {
    // Every combination of thread count and parallelize flag must give the same visit pattern.
    for (const bool parallelize : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, parallelize " +
                   std::to_string(parallelize));
      const test_support::IntraOpThreads thread_count(threads);
      const at::Tensor out = at::empty({64, 1, 8}, at::kLong);
      at::TensorIteratorConfig config;
      config.add_owned_output(out)
          .add_owned_input(x)
          .add_owned_input(q)
          .is_reduction(true)
          .resize_outputs(false);
      at::TensorIterator iter = config.build();

      // Visits are keyed by the output address each call sees, so an output element reached twice
      // shows a count of 2.
      std::map<const void*, int> visits;
      bool whole_extent = true;
      bool thread_zero = true;
      foreach_reduced_output(
          iter,
          [&](at::TensorIteratorBase& sub_iter) {
            ++visits[sub_iter.data_ptr(0)];
            // A sub-iterator's numel is the number of inputs it folds; 1000 means the whole
            // reduced axis in one call.
            whole_extent = whole_extent && sub_iter.numel() == 1000;
            // The test requires thread number 0 on every call, even with four threads and
            // parallelize set.
            thread_zero = thread_zero && at::get_thread_num() == 0;
          },
          parallelize);

      EXPECT_TRUE(whole_extent);
      EXPECT_TRUE(thread_zero);
      // 64 · 8 = 512 distinct addresses, one per output element.
      ASSERT_EQ(visits.size(), 64u * 8u);
      const int64_t* first = out.data_ptr<int64_t>();
      for (const auto& [address, count] : visits) {
        // Pointer difference in int64 elements from the start of out, which is freshly allocated
        // and contiguous, so every index must fall in [0, 512).
        const int64_t index = static_cast<const int64_t*>(address) - first;
        EXPECT_TRUE(index >= 0 && index < 64 * 8) << index;
        EXPECT_EQ(count, 1) << index;
      }
    }
  }
}

}  // namespace
}  // namespace tensor_engine
