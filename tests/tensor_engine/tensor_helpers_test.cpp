/*
 * Tests the tensor_engine helpers against plain-C++ reference computations: zero padding at the
 * end of an axis, real and inverse FFT wrappers, int64 ranges, row gathers by permutation tables,
 * and the table of all permutation products. Small helpers build inputs with distinct nonzero
 * values (counting, key_values, table_of) and read results back element by element (at_index,
 * line_of, rows_of). Expected results come from explicit loops over every multi-index
 * (for_each_index), a direct DFT in double precision, and gather_rows/composed for the permutation
 * helpers. Table-driven tests wrap each case in SCOPED_TRACE so a failure names its case.
 */
#include "tensor_engine/tensor_helpers.h"

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tensor_engine;

namespace {

using Index = std::vector<int64_t>;

// Calls visit on every multi-index of the given sizes, in row-major order.
void for_each_index(const std::vector<int64_t>& sizes, const std::function<void(const Index&)>& visit) {
  // With an empty sizes list the product stays 1, so visit runs once with an empty index; any zero
  // size makes total 0, so visit never runs.
  int64_t total = 1;
  for (int64_t s : sizes) total *= s;
  Index index(sizes.size(), 0);
  for (int64_t flat = 0; flat < total; ++flat) {
    int64_t rest = flat;
    // Peels digits from the last axis backwards, so the last axis varies fastest; for sizes {2,
    // 3}, flat 4 gives rest 4 % 3 = 1 on axis 1, then 4 / 3 = 1 % 2 = 1 on axis 0, index {1, 1}.
    for (size_t d = sizes.size(); d-- > 0;) {
      index[d] = rest % sizes[d];
      rest /= sizes[d];
    }
    visit(index);
  }
}

// Selecting along axis 0 once per index entry leaves a 0-d tensor, which item reads out as double
// for any dtype.
double at_index(const at::Tensor& t, const Index& index) {
  at::Tensor element = t;
  for (int64_t i : index) element = element.select(0, i);
  return element.item<double>();
}

// Values are 1 + 1.5 k in row-major order, so none is zero and padding zeros stand out; for kLong
// they truncate to 1, 2, 4, 5, 7, ...
at::Tensor counting(const std::vector<int64_t>& sizes, at::ScalarType type) {
  int64_t total = 1;
  for (int64_t s : sizes) total *= s;
  return (at::arange(total, at::kDouble) * 1.5 + 1).to(type).reshape(sizes);
}

// ---------------------------------------------------------------------------
// pad_end

TEST(PadEnd, AppendsZerosAtTheEndOfOneAxis) {
  // amount and dim are int32_t, the types passed to pad_end; dim is always negative, counted back
  // from the last axis.
  struct PadCase {
    std::string name;
    std::vector<int64_t> sizes;
    at::ScalarType type;
    int32_t amount;
    int32_t dim;
  };
  const std::vector<PadCase> cases = {
      {"columns", {2, 3}, at::kLong, 2, -1},
      {"rows", {2, 3}, at::kLong, 1, -2},
      {"first_of_three_axes", {2, 3, 4}, at::kDouble, 3, -3},
      {"middle_axis_float64", {2, 3, 4}, at::kDouble, 2, -2},
      {"float32", {5}, at::kFloat, 4, -1},
      {"nothing_to_add", {2, 3}, at::kLong, 0, -1},
  };
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor x = counting(c.sizes, c.type);
    const at::Tensor before = x.clone();
    const at::Tensor padded = pad_end(x, c.amount, c.dim);

    std::vector<int64_t> padded_sizes = c.sizes;
    // Turns the negative dim into an axis index: three axes with dim -3 give axis 0, so sizes {2,
    // 3, 4} with amount 3 become {5, 3, 4}.
    const size_t axis = c.sizes.size() + c.dim;
    padded_sizes[axis] += c.amount;
    ASSERT_EQ(padded.sizes().vec(), padded_sizes);
    EXPECT_EQ(padded.scalar_type(), c.type);
    for_each_index(padded_sizes, [&](const Index& index) {
      // Indices before the old size along the padded axis must keep the input value; every index
      // past it must be zero.
      const double expected = index[axis] < c.sizes[axis] ? at_index(x, index) : 0.0;
      ASSERT_EQ(at_index(padded, index), expected);
    });
    // The input is compared with its clone to show pad_end left it unchanged, and the distinct
    // data pointer shows the result has its own storage even when amount is 0.
    EXPECT_TRUE(x.equal(before));
    EXPECT_NE(padded.data_ptr(), x.data_ptr());
  }
}

// Nonnegative dims are refused with std::length_error whose message mentions a vector; negative
// dims beyond the rank reach libtorch's pad check.
TEST(PadEnd, RefusesAxesOutsideTheNegativeRange) {
  const at::Tensor x = counting({2, 3}, at::kLong);
  for (int32_t dim : {0, 1, 7, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(dim);
    try {
      pad_end(x, 1, dim);
      ADD_FAILURE() << "not refused";
    } catch (const std::length_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("vector"));
    }
  }
  // Longer than the rank: libtorch's refusal, without building a list of
  // four billion entries first.
  for (int32_t dim : {-3, -100, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(dim);
    try {
      pad_end(x, 1, dim);
      ADD_FAILURE() << "not refused";
    } catch (const c10::Error& e) {
      // The expected pad length is -2 * dim, widened to int64_t first so INT32_MIN gives
      // 4294967296 without overflow; dim -3 gives pad length 6 against a rank of 2.
      EXPECT_THAT(e.what_without_backtrace(),
                  ::testing::HasSubstr("Length of pad should be no more than twice the number of "
                                       "dimensions of the input. Pad length is " +
                                       std::to_string(-2 * int64_t{dim}) +
                                       "while the input has 2dimensions."));
    }
  }
}

// ---------------------------------------------------------------------------
// FFT wrappers against a direct DFT in double precision.

using Complex = std::complex<double>;

// Sum over t of x[t] exp(sign 2 pi i k t / n), x zero-padded or cut to n.
std::vector<Complex> direct_dft(const std::vector<Complex>& x, int64_t n, int sign, int64_t bins) {
  // The inner loop stops at both n and x.size(), so a line longer than n is cut to n samples and a
  // shorter one acts as zero-padded.
  std::vector<Complex> out;
  for (int64_t k = 0; k < bins; ++k) {
    Complex sum = 0;
    for (int64_t t = 0; t < n && t < static_cast<int64_t>(x.size()); ++t) {
      // k * t is formed in int64_t before conversion to double; sign -1 is the forward transform
      // and +1 the inverse.
      const double angle = sign * 2.0 * M_PI * static_cast<double>(k * t) / static_cast<double>(n);
      sum += x[t] * Complex(std::cos(angle), std::sin(angle));
    }
    out.push_back(sum);
  }
  return out;
}

// The 1-D line of t along axis dim through the given index of the other axes.
std::vector<Complex> line_of(const at::Tensor& t, int64_t dim, Index index) {
  std::vector<Complex> line;
  // Converting to complex double first lets real, integer and complex inputs all be read as
  // c10::complex<double>.
  const at::Tensor as_complex = t.to(at::kComplexDouble);
  for (int64_t i = 0; i < t.size(dim); ++i) {
    index[dim] = i;
    at::Tensor element = as_complex;
    for (int64_t v : index) element = element.select(0, v);
    const c10::complex<double> value = element.item<c10::complex<double>>();
    line.emplace_back(value.real(), value.imag());
  }
  return line;
}

// dim may be negative; expect_matches_direct_dft normalizes it against input.dim().
struct FftCase {
  std::string name;
  at::Tensor input;
  int32_t n;
  int32_t dim;
};

// Checks result against the direct DFT of every line of input along dim.
void expect_matches_direct_dft(const FftCase& c, const at::Tensor& result, int sign, int64_t bins,
                               double scale) {
  // Normalizes a negative dim, then expects the input shape with that axis replaced by bins.
  const int64_t axis = c.dim < 0 ? c.dim + c.input.dim() : c.dim;
  std::vector<int64_t> expected_sizes = c.input.sizes().vec();
  expected_sizes[axis] = bins;
  ASSERT_EQ(result.sizes().vec(), expected_sizes);
  EXPECT_TRUE(result.is_contiguous());
  std::vector<int64_t> line_sizes = c.input.sizes().vec();
  // Collapsing the transform axis to size 1 makes for_each_index visit each line once; line_of
  // then walks the full axis.
  line_sizes[axis] = 1;
  for_each_index(line_sizes, [&](const Index& index) {
    const std::vector<Complex> expected = direct_dft(line_of(c.input, axis, index), c.n, sign, bins);
    const std::vector<Complex> actual = line_of(result, axis, index);
    for (int64_t k = 0; k < bins; ++k) {
      // Absolute tolerance of 1e-9 per component, with scale applied to the expected value only.
      EXPECT_NEAR(actual[k].real(), expected[k].real() * scale, 1e-9) << "bin " << k;
      EXPECT_NEAR(actual[k].imag(), expected[k].imag() * scale, 1e-9) << "bin " << k;
    }
  });
}

TEST(RfftDouble, MatchesTheDirectTransformInFloat64) {
  // float32 input is compared with a DFT of the same float32 values read as double, so only the
  // transform's arithmetic is measured.
  const std::vector<FftCase> cases = {
      {"float32_padded", counting({2, 5}, at::kFloat) * 0.37f - 1.0f, 8, -1},
      {"int64_cut", at::tensor({3, -1, 4, 1, -5, 9}, at::kLong), 4, -1},
      {"float64_first_axis_odd_n", counting({5, 3}, at::kDouble).sin(), 5, 0},
      {"float64_noncontiguous", counting({4, 6}, at::kDouble).cos().t(), 6, 0},
  };
  for (const FftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor result = rfft_double(c.input, c.n, c.dim);
    EXPECT_EQ(result.scalar_type(), at::kComplexDouble);
    // rfft keeps bins 0 through n/2: n 8 gives 5 bins, n 5 gives 3, n 4 gives 3.
    expect_matches_direct_dft(c, result, -1, c.n / 2 + 1, 1.0);
  }
}

TEST(IfftContiguous, MatchesTheDirectInverseDividedByN) {
  const at::Tensor values = at::complex(counting({3, 6}, at::kDouble).sin(),
                                        counting({3, 6}, at::kDouble).cos());
  // values.t() is [6, 3] with non-unit stride on its last axis, so the wrapper must handle
  // noncontiguous input along dim -1.
  const std::vector<FftCase> cases = {
      {"last_axis", values, 6, -1},
      {"padded", values, 8, -1},
      {"first_axis_cut", values, 2, 0},
      {"noncontiguous_input", values.t(), 3, -1},
  };
  for (const FftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor result = ifft_contiguous(c.input, c.n, c.dim);
    EXPECT_EQ(result.scalar_type(), at::kComplexDouble);
    // The inverse keeps all n bins and divides by n, so n 8 scales each direct sum by 0.125.
    expect_matches_direct_dft(c, result, +1, c.n, 1.0 / c.n);
  }
}

// ---------------------------------------------------------------------------
// arange_int64

TEST(ArangeInt64, CountsFromStartBelowEnd) {
  struct RangeCase {
    int64_t start, end, step;
    std::vector<int64_t> expected;
  };
  // 2^40 places start and end outside the 32-bit range.
  const int64_t big = int64_t{1} << 40;
  // end is exclusive in both directions: 3 to -4 by -2 stops at -3 and never reaches -5.
  const std::vector<RangeCase> cases = {
      {0, 5, 1, {0, 1, 2, 3, 4}},
      {0, 0, 1, {}},
      {3, -4, -2, {3, 1, -1, -3}},
      {big, big + 7, 3, {big, big + 3, big + 6}},
  };
  for (const RangeCase& c : cases) {
    const at::Tensor t = arange_int64(c.start, c.end, c.step);
    EXPECT_EQ(t.scalar_type(), at::kLong);
    EXPECT_TRUE(t.device().is_cpu());
    ASSERT_EQ(t.dim(), 1);
    // Reads the buffer directly, which assumes a contiguous CPU int64 result.
    const std::vector<int64_t> actual(t.data_ptr<int64_t>(), t.data_ptr<int64_t>() + t.numel());
    EXPECT_EQ(actual, c.expected) << c.start << " " << c.end << " " << c.step;
  }
}

// ---------------------------------------------------------------------------
// Permutation helpers, against explicit loops.

using Rows = std::vector<std::vector<int64_t>>;

at::Tensor table_of(const Rows& rows) {
  std::vector<int64_t> flat;
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  // All rows must have equal length for the -1 column count to divide out; with no rows the column
  // count cannot be inferred, which is why the empty table below is built with at::empty.
  return at::tensor(flat, at::kLong).reshape({static_cast<int64_t>(rows.size()), -1});
}

// A key-like [n, L] matrix of distinct values.
Rows key_values(int64_t n, int64_t columns) {
  // Entry [j][l] is 100 j + l + 7, so row 2 column 1 holds 208; values stay distinct while columns
  // stay below 100.
  Rows key(n, std::vector<int64_t>(columns));
  for (int64_t j = 0; j < n; ++j)
    for (int64_t l = 0; l < columns; ++l) key[j][l] = 100 * j + l + 7;
  return key;
}

// y[j][l] = x[perm[j]][l].
Rows gather_rows(const Rows& x, const std::vector<int64_t>& perm) {
  Rows y;
  for (int64_t source : perm) y.push_back(x[source]);
  return y;
}

Rows rows_of(const at::Tensor& t) {
  Rows rows;
  for (int64_t j = 0; j < t.size(0); ++j) {
    // contiguous() makes the row readable through data_ptr, which assumes int64 values.
    const at::Tensor row = t[j].contiguous();
    rows.emplace_back(row.data_ptr<int64_t>(), row.data_ptr<int64_t>() + row.numel());
  }
  return rows;
}

TEST(TakeAlongRows, GathersEachRowOfPermIntoItsOwnSlice) {
  const Rows key = key_values(4, 2);
  const Rows perm = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}};
  // x has a leading axis of size 1, yet the result gets one slice per row of perm, three in all.
  const at::Tensor x = table_of(key).unsqueeze(0);  // [1, 4, 2]
  // 1 and -2 name the same axis of the 3-D x, so both must give the same gather.
  for (int32_t dim : {1, -2}) {
    SCOPED_TRACE(dim);
    const at::Tensor result = take_along_rows(x, table_of(perm), dim, 0);
    ASSERT_EQ(result.sizes().vec(), (std::vector<int64_t>{3, 4, 2}));
    for (size_t r = 0; r < perm.size(); ++r) EXPECT_EQ(rows_of(result[r]), gather_rows(key, perm[r]));
  }
}

TEST(TakeAlongRows, WhenDimIsRowDimTheRowCountWins) {
  const Rows key = key_values(4, 2);
  // Gathering along axis 0 with a [3, 1] perm yields three rows, key rows 2, 0 and 3.
  const at::Tensor result = take_along_rows(table_of(key), table_of({{2}, {0}, {3}}), 0, 0);
  EXPECT_EQ(rows_of(result), gather_rows(key, {2, 0, 3}));
}

TEST(TakeAlongRows, RefusesAxesOutsideTheTensor) {
  const at::Tensor x = table_of(key_values(4, 2)).unsqueeze(0);
  const at::Tensor perm = table_of({{0, 1, 2, 3}});
  // The pairs are (dim, row_dim): dims 3 and -4 fall outside three axes, and row_dim is refused
  // when negative or past the last axis.
  const std::vector<std::pair<int32_t, int32_t>> bad = {{3, 0}, {-4, 0}, {1, -1}, {1, 3}, {1, 100}};
  for (const auto& [dim, row_dim] : bad) {
    SCOPED_TRACE(std::to_string(dim) + ", " + std::to_string(row_dim));
    EXPECT_THROW(take_along_rows(x, perm, dim, row_dim), c10::IndexError);
  }
  EXPECT_THROW(take_along_rows(at::scalar_tensor(5, at::kLong), perm, 0, 0), c10::IndexError);
  // The int32 perm gives c10::Error rather than IndexError, so the index dtype must be int64.
  EXPECT_THROW(take_along_rows(x, perm.to(at::kInt), 1, 0), c10::Error);
}

TEST(PermuteRows, MakesOnePermutedCopyOfTheKeyPerRow) {
  const Rows key = key_values(6, 3);
  // The last row repeats indices, so rows need not be true permutations; the first row is the
  // identity, checked against x below.
  const Rows perm = {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 0, 1, 5, 3, 4}, {1, 1, 1, 0, 0, 0}};
  const at::Tensor x = table_of(key);
  const at::Tensor result = permute_rows(x, table_of(perm), -2, 0);
  ASSERT_EQ(result.sizes().vec(), (std::vector<int64_t>{4, 6, 3}));
  for (size_t r = 0; r < perm.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rows_of(result[r]), gather_rows(key, perm[r]));
  }
  EXPECT_TRUE(result[0].equal(x));
  // x must keep the original key values after the call.
  EXPECT_EQ(rows_of(x), key);
}

TEST(PermuteRows, RefusesARowAxisThatTheShapeListLacks) {
  const at::Tensor x = table_of(key_values(4, 2));
  const at::Tensor perm = table_of({{3, 2, 1, 0}});
  EXPECT_THROW(permute_rows(x, perm, -2, -1), c10::IndexError);
  EXPECT_THROW(permute_rows(x, perm, 5, 0), c10::IndexError);
  // Index 9 is past the four rows of x and is refused with c10::Error.
  EXPECT_THROW(permute_rows(x, table_of({{0, 1, 2, 9}}), -2, 0), c10::Error);
}

// Entry k of the table: x permuted by row b for every set bit b of k, the
// lowest bit first.
Rows composed(const Rows& x, const Rows& perms, int64_t k) {
  // Entry 0 is x itself; with perms P0, P1, k 3 gives P1 applied to P0 applied to x.
  Rows y = x;
  for (size_t b = 0; b < perms.size(); ++b) {
    if ((k >> b) & 1) y = gather_rows(y, perms[b]);
  }
  return y;
}

TEST(AllPermutationProducts, EntryKChainsTheRowsOfItsSetBits) {
  const Rows key = key_values(5, 2);
  const std::vector<Rows> perm_sets = {
      {},
      {{1, 2, 0, 3, 4}, {0, 1, 3, 4, 2}},
      {{1, 0, 2, 3, 4}, {0, 2, 1, 3, 4}, {4, 3, 2, 1, 0}},
  };
  for (const Rows& perms : perm_sets) {
    for (bool keep_identity : {true, false}) {
      const int64_t k_count = static_cast<int64_t>(perms.size());
      SCOPED_TRACE("K " + std::to_string(k_count) + (keep_identity ? " with" : " without") +
                   " identity");
      const at::Tensor table_rows =
          k_count == 0 ? at::empty({0, 5}, at::kLong) : table_of(perms);
      const at::Tensor table = all_permutation_products(table_of(key), table_rows, -2, keep_identity);
      const int64_t first = keep_identity ? 0 : 1;
      // Without the identity, entry e holds product k = e + 1, so K 2 gives 3 entries and K 0
      // gives none.
      const int64_t entries = (int64_t{1} << k_count) - first;
      ASSERT_EQ(table.sizes().vec(), (std::vector<int64_t>{entries, 5, 2}));
      EXPECT_EQ(table.scalar_type(), at::kLong);
      for (int64_t e = 0; e < entries; ++e) {
        EXPECT_EQ(rows_of(table[e]), composed(key, perms, e + first)) << "entry " << e;
      }
    }
  }
}

TEST(AllPermutationProducts, TwoRowsGiveXThenP0ThenP1ThenP1OfP0) {
  // P0 and P1 do not commute, so the order of application shows.
  const Rows x = {{10}, {20}, {30}};
  const Rows perms = {{1, 2, 0}, {0, 2, 1}};
  const at::Tensor table = all_permutation_products(table_of(x), table_of(perms), -2, true);
  EXPECT_EQ(rows_of(table[0]), (Rows{{10}, {20}, {30}}));
  EXPECT_EQ(rows_of(table[1]), (Rows{{20}, {30}, {10}}));
  EXPECT_EQ(rows_of(table[2]), (Rows{{10}, {30}, {20}}));
  // Entry 3 applies P0 first, giving 20, 30, 10; then P1 takes positions 0, 2, 1, giving 20, 10,
  // 30.
  EXPECT_EQ(rows_of(table[3]), (Rows{{20}, {10}, {30}}));
}

TEST(AllPermutationProducts, FloatInputGivesInt64Entries) {
  const at::Tensor x = at::tensor({1.0, 2.75, -2.75, 8.0}, at::kDouble).reshape({4, 1});
  const at::Tensor table = all_permutation_products(x.to(at::kFloat), table_of({{3, 2, 1, 0}}), -2, true);
  ASSERT_EQ(table.scalar_type(), at::kLong);
  // Float values come back as int64 truncated toward zero: 2.75 becomes 2 and -2.75 becomes -2.
  EXPECT_EQ(rows_of(table[0]), (Rows{{1}, {2}, {-2}, {8}}));
  EXPECT_EQ(rows_of(table[1]), (Rows{{8}, {-2}, {2}, {1}}));
}

TEST(AllPermutationProducts, RefusesTablesItCannotCount) {
  const at::Tensor x = table_of(key_values(4, 2));
  // 31 rows would mean 2^31 entries with the identity, and 1000 rows far more; both are refused
  // before any table is built.
  EXPECT_THROW(all_permutation_products(x, at::zeros({31, 4}, at::kLong), -2, true),
               std::invalid_argument);
  EXPECT_THROW(all_permutation_products(x, at::zeros({1000, 4}, at::kLong), -2, false),
               std::invalid_argument);
  EXPECT_THROW(all_permutation_products(x, at::scalar_tensor(0, at::kLong), -2, true), c10::Error);
}

}  // namespace
