// The plaintext shape: the automatic axis rule and the layouts it gives, the
// conversion to the slot layout and back, its message form, and its refusals.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "encryption_schemes/pt_shape.h"

namespace {

using encryption_schemes::PtShape;
using encryption_schemes::to_external_shape;
using encryption_schemes::to_internal_shape;
using Shape = std::vector<int64_t>;

// One row of the worked table: the slot count a, the external shape and an optional axis go to the
// constructor, and the other fields are what it must produce. Internal is laid out as [leading
// product, block count, trailing product, a], and intermediate is the same with its last two
// entries swapped.
struct WorkedShape {
  const char* name;
  int32_t a;
  Shape external;
  std::optional<int32_t> axis;
  // The shape kept after construction. It differs from external only for the empty shape, which is
  // stored as the single axis {a}.
  Shape stored_external;
  int32_t chosen_axis;
  Shape internal;
  Shape intermediate;
  // Block count times a, less the packed axis length: the zero slots added at the end of the last
  // block.
  int64_t padding;
};

TEST(PtShape, WorkedShapes) {
  // Rows to trace: {10, 16} with a = 8 packs axis 0 into 2 blocks with 2·8 − 10 = 6 padding slots.
  // {3, 9, 17} ties at remainder 1, takes index 1 and gives [3, 2, 17, 8]. {2, 0, 5} packs its
  // zero-length axis into 0 blocks. {5000, 10} with a = 4096 needs 2 blocks and 8192 − 5000 = 3192
  // padding slots.
  const std::vector<WorkedShape> cases = {
      {"remainder_beats_exact_multiple", 8, {10, 16}, {}, {10, 16}, 0, {1, 2, 16, 8}, {1, 2, 8, 16}, 6},
      {"remainder_on_last_axis", 8, {16, 10}, {}, {16, 10}, 1, {16, 2, 1, 8}, {16, 2, 8, 1}, 6},
      {"long_axis_beats_short", 8, {7, 9}, {}, {7, 9}, 1, {7, 2, 1, 8}, {7, 2, 8, 1}, 7},
      {"equal_remainders_lower_index", 8, {3, 9, 17}, {}, {3, 9, 17}, 1, {3, 2, 17, 8}, {3, 2, 8, 17}, 7},
      {"two_exact_multiples_first", 8, {16, 24}, {}, {16, 24}, 0, {1, 2, 24, 8}, {1, 2, 8, 24}, 0},
      {"all_short_longest_wins", 8, {5, 3}, {}, {5, 3}, 0, {1, 1, 3, 8}, {1, 1, 8, 3}, 3},
      {"zero_length_axis", 8, {2, 0, 5}, {}, {2, 0, 5}, 1, {2, 0, 5, 8}, {2, 0, 8, 5}, 0},
      {"empty_shape_becomes_slots", 8, {}, {}, {8}, 0, {1, 1, 1, 8}, {1, 1, 8, 1}, 0},
      {"given_axis_overrides_rule", 8, {10, 16}, 1, {10, 16}, 1, {10, 2, 1, 8}, {10, 2, 8, 1}, 0},
      {"image_equal_short_axes", 4096, {1, 3, 32, 32}, {}, {1, 3, 32, 32}, 2, {3, 1, 32, 4096}, {3, 1, 4096, 32}, 4064},
      {"long_axis_two_blocks", 4096, {5000, 10}, {}, {5000, 10}, 0, {1, 2, 10, 4096}, {1, 2, 4096, 10}, 3192},
      {"key_rows", 4096, {3, 4096}, 1, {3, 4096}, 1, {3, 1, 1, 4096}, {3, 1, 4096, 1}, 0},
      {"key_rows_small_ring", 16, {7, 16}, 1, {7, 16}, 1, {7, 1, 1, 16}, {7, 1, 16, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PtShape s(c.a, c.external, c.axis);
    EXPECT_EQ(s.internal_n, c.a);
    EXPECT_EQ(s.external_shape, c.stored_external);
    EXPECT_EQ(s.n_axis_external, c.chosen_axis);
    EXPECT_EQ(s.internal_shape, c.internal);
    EXPECT_EQ(s.intermediate_shape, c.intermediate);
    // d is the length of the packed axis and internal_shape[1] is its block count, so their
    // difference is the padding, e.g. 2·8 − 10 = 6.
    const int64_t d = s.external_shape[static_cast<size_t>(s.n_axis_external)];
    EXPECT_EQ(s.internal_shape[1] * c.a - d, c.padding);
  }
}

// A round-trip case; an empty axis lets the constructor choose the packed axis.
struct Layout {
  const char* name;
  int32_t a;
  Shape external;
  std::optional<int32_t> axis;
};

// Splits a row-major flat index into per-axis indices of `shape`.
std::vector<int64_t> unravel(int64_t flat, const Shape& shape) {
  // Walks the axes from last to first, taking each index as the remainder and dividing it out, so
  // flat 5 in {2, 3} gives {1, 2}.
  std::vector<int64_t> index(shape.size());
  for (size_t i = shape.size(); i-- > 0;) {
    index[i] = flat % shape[i];
    flat /= shape[i];
  }
  return index;
}

// Row-major flat index of index[begin, end) within shape[begin, end).
int64_t ravel(const std::vector<int64_t>& index, const Shape& shape, size_t begin, size_t end) {
  // Horner form over the chosen axes: index {1, 2} in {3, 4} gives 1·4 + 2 = 6. An empty range
  // gives 0, so when the first axis is packed every element lands in leading row 0.
  int64_t flat = 0;
  for (size_t i = begin; i < end; ++i) flat = flat * shape[i] + index[i];
  return flat;
}

// Every external element lands at (leading flat index, packed index / a,
// trailing flat index, packed index mod a); every other slot reads zero; and
// the way back restores the tensor.
TEST(PtShape, InternalLayoutRoundTrip) {
  const std::vector<Layout> cases = {
      {"pad_leading_axis", 8, {10, 16}, {}},
      {"pad_trailing_axis", 8, {16, 10}, {}},
      {"three_axes_middle", 8, {3, 9, 17}, {}},
      {"given_axis_two_before_one_after", 4, {2, 3, 5, 4}, 2},
      {"given_first_axis_of_three", 4, {13, 2, 3}, 0},
      {"short_vector", 8, {5}, {}},
      {"exact_multiple_no_padding", 4, {20}, {}},
      {"given_axis_against_rule", 8, {7, 9}, 0},
      {"key_rows", 16, {3, 16}, 1},
      {"zero_length_packed_axis", 8, {2, 0, 5}, {}},
      {"zero_length_other_axis", 4, {0, 6}, 1},
  };
  for (const auto& c : cases) {
    // Each layout runs for an integer and a floating type, so both conversions are checked for
    // keeping the element type.
    for (const auto dtype : {at::kLong, at::kDouble}) {
      SCOPED_TRACE(std::string(c.name) + (dtype == at::kLong ? " int64" : " float64"));
      const PtShape s(c.a, c.external, c.axis);
      const size_t k = static_cast<size_t>(s.n_axis_external);
      const Shape& ext = s.external_shape;
      // Element count read from an uninitialised tensor of the stored shape. It is 0 when any axis
      // has length 0, and then the element loop never runs.
      const int64_t numel = at::empty(ext).numel();
      // Values 1, 2, ... so that every element differs from the padding zero.
      const at::Tensor x = at::arange(1, numel + 1, at::kLong).reshape(ext).to(dtype);

      const at::Tensor y = to_internal_shape(x, s);
      ASSERT_EQ(y.sizes().vec(), s.internal_shape);
      EXPECT_EQ(y.scalar_type(), dtype);
      // The values are small integers, exact in double, so converting to int64 lets one accessor
      // serve both types.
      const at::Tensor internal = y.to(at::kLong).contiguous();
      const auto acc = internal.accessor<int64_t, 4>();
      // Marks each slot that an external element lands in; the unmarked slots are padding and must
      // read zero.
      at::Tensor hit = at::zeros(s.internal_shape, at::kBool);
      auto hit_acc = hit.accessor<bool, 4>();
      for (int64_t f = 0; f < numel; ++f) {
        const auto idx = unravel(f, ext);
        // p and u flatten the axes before and after the packed axis k, and the packed index splits
        // into block and slot, e.g. a = 8 and index 10 give block 1, slot 2.
        const int64_t p = ravel(idx, ext, 0, k);
        const int64_t u = ravel(idx, ext, k + 1, ext.size());
        const int64_t blk = idx[k] / c.a;
        const int64_t j = idx[k] % c.a;
        // arange starts at 1, so element f holds f + 1.
        ASSERT_EQ(acc[p][blk][u][j], f + 1) << "external element " << f;
        hit_acc[p][blk][u][j] = true;
      }
      // On a layout without padding the selection is empty, and all() over an empty tensor is
      // true.
      EXPECT_TRUE(internal.masked_select(hit.logical_not()).eq(0).all().item<bool>());

      // The way back must drop the padding and restore the exact shape, type and values.
      const at::Tensor back = to_external_shape(y, s);
      EXPECT_EQ(back.sizes().vec(), ext);
      EXPECT_EQ(back.scalar_type(), dtype);
      EXPECT_TRUE(at::equal(back, x));
    }
  }
}

// The way back accepts the prefix split over several leading axes.
TEST(PtShape, ExternalShapeFromSplitPrefix) {
  // Packing axis 2 of {2, 3, 6} with a = 4 gives leading product 2·3 = 6, ceil(6/4) = 2 blocks and
  // trailing 1, so 2·4 − 6 = 2 slots are padding.
  const PtShape s(4, {2, 3, 6}, 2);  // internal [6, 2, 1, 4], two padding slots
  const at::Tensor x = at::arange(1, 37, at::kLong).reshape({2, 3, 6});
  // Splits the leading product 6 back into 2 and 3, giving a rank-5 tensor whose last three axes
  // are still blocks, trailing and slots.
  const at::Tensor y = to_internal_shape(x, s).reshape({2, 3, 2, 1, 4});
  EXPECT_TRUE(at::equal(to_external_shape(y, s), x));
}

TEST(PtShape, RefusesSlotCountBelowOne) {
  for (int32_t a : {0, -1, -8}) {
    SCOPED_TRACE(a);
    // Each form is refused: the automatic axis, the empty shape and a given axis.
    EXPECT_THROW(PtShape(a, {4, 4}), std::invalid_argument);
    EXPECT_THROW(PtShape(a, {}), std::invalid_argument);
    EXPECT_THROW(PtShape(a, {4, 4}, 0), std::invalid_argument);
  }
  PtShape loaded;  // a message with internal_n 0
  loaded.from_proto(PtShape(8, {3, 5}).to_proto());
  // The loaded shape never went through the constructor's check, so the conversion must refuse the
  // zero slot count on its own.
  loaded.internal_n = 0;
  EXPECT_THROW(to_internal_shape(at::ones({3, 5}), loaded), std::invalid_argument);
}

// Passes only when the call throws std::out_of_range naming both the axis and the rank. Any other
// exception type leaves the helper, and gtest reports it as a failure.
void expect_axis_refused(const std::function<void()>& call, int64_t axis, int64_t rank) {
  try {
    call();
    ADD_FAILURE() << "axis " << axis << " accepted";
  } catch (const std::out_of_range& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("axis " + std::to_string(axis)), std::string::npos) << what;
    EXPECT_NE(what.find("rank " + std::to_string(rank)), std::string::npos) << what;
  }
}

TEST(PtShape, RefusesGivenAxisOutsideShape) {
  struct Case {
    Shape external;
    int32_t axis;
    int64_t rank;
  };
  // The empty shape is stored as {a}, so axis 1 is checked against rank 1. The lowest int32 is
  // written as -2147483647 - 1 because the literal 2147483648 does not fit in int.
  const std::vector<Case> cases = {
      {{10, 16}, -1, 2}, {{10, 16}, 2, 2}, {{}, 1, 1}, {{5}, -2147483647 - 1, 1}, {{5}, 7, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    expect_axis_refused([&] { PtShape(8, c.external, c.axis); }, c.axis, c.rank);
  }
}

TEST(PtShape, RefusesLoadedAxisOutsideShape) {
  PtShape empty;  // a ciphertext message without a shape
  empty.from_proto(morvane_proto::PtShape());
  // A default message has no external shape and axis 0, so the refusal reports axis 0 against rank
  // 0.
  expect_axis_refused([&] { to_external_shape(at::zeros({1, 1, 1, 8}), empty); }, 0, 0);

  morvane_proto::PtShape msg = PtShape(8, {10, 16}).to_proto();
  for (int32_t axis : {2, -1}) {
    SCOPED_TRACE(axis);
    // from_proto accepts the out-of-range axis, so each conversion must refuse it, in both
    // directions.
    msg.set_n_axis_external(axis);
    PtShape loaded;
    loaded.from_proto(msg);
    expect_axis_refused([&] { to_external_shape(at::zeros({1, 2, 16, 8}), loaded); }, axis, 2);
    expect_axis_refused([&] { to_internal_shape(at::zeros({10, 16}), loaded); }, axis, 2);
  }
}

TEST(PtShape, RefusesSizesBeyond32Bits) {
  const int64_t max32 = 2147483647;
  struct Case {
    const char* name;
    int32_t a;
    Shape external;
    std::optional<int32_t> axis;
  };
  // With a = 8 the packed length 2^31 − 7 needs ceil((2^31 − 7)/8) = 2^28 blocks, and 2^28·8 =
  // 2^31 no longer fits. 65536·32768 = 2^31 overflows the same way as the merged product of the
  // axes before or after the packed one.
  const std::vector<Case> cases = {
      {"entry_2_pow_31", 8, {2, max32 + 1}, 0},
      {"negative_entry", 8, {2, -3}, 0},
      {"packed_length_block_overflow", 8, {max32 - 6}, {}},
      {"merged_leading_axes", 8, {65536, 32768, 8}, 2},
      {"merged_trailing_axes", 8, {8, 65536, 32768}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(PtShape(c.a, c.external, c.axis), std::invalid_argument);
  }
  // The largest packed length whose block count still fits, and a zero that
  // makes a product of large axes empty.
  EXPECT_EQ(PtShape(8, {max32 - 7}).internal_shape, (Shape{1, 268435455, 1, 8}));
  // The leading product 0·(2^31 − 1)² is 0, so nothing overflows, and the packed length 5 fits in
  // one block.
  EXPECT_EQ(PtShape(8, {0, max32, max32, 5}, 3).internal_shape, (Shape{0, 1, 1, 8}));
}

// The tensor library reports its shape errors as c10::Error or, for a
// reshape, as std::runtime_error; both reach Python as RuntimeError.
void expect_tensor_library_error(const std::function<void()>& call) {
  // std::invalid_argument and std::out_of_range derive from std::logic_error, not
  // std::runtime_error, so the shape's own refusals escape these handlers and fail the test.
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const c10::Error&) {
  } catch (const std::runtime_error&) {
  }
}

TEST(PtShape, TensorMismatchFailsInTensorLibrary) {
  const PtShape scalar_shape(8, {});
  // The empty shape is stored as {8}, which a scalar holding one element cannot match.
  expect_tensor_library_error([&] { to_internal_shape(at::scalar_tensor(1.0), scalar_shape); });
  const PtShape s(8, {3, 10});
  // The leading axis is 4 where the stored shape has 3.
  expect_tensor_library_error([&] { to_internal_shape(at::zeros({4, 10}), s); });
  // Fewer packed entries than the external length: nothing to cut, the reshape fails.
  expect_tensor_library_error([&] { to_external_shape(at::zeros({3, 1, 1, 8}), s); });
}

TEST(PtShape, MessageRoundTrip) {
  // {5000, 10} with a = 4096 packs axis 0 into 2 blocks, so the message carries internal [1, 2,
  // 10, 4096].
  const PtShape s(4096, {5000, 10});
  const morvane_proto::PtShape msg = s.to_proto();
  EXPECT_EQ(msg.internal_n(), 4096);
  EXPECT_EQ(msg.n_axis_external(), 0);
  // The message holds each shape as repeated int32 entries, read back here into vectors.
  EXPECT_EQ(std::vector<int32_t>(msg.external_shape().begin(), msg.external_shape().end()),
            (std::vector<int32_t>{5000, 10}));
  EXPECT_EQ(std::vector<int32_t>(msg.internal_shape().begin(), msg.internal_shape().end()),
            (std::vector<int32_t>{1, 2, 10, 4096}));
  EXPECT_EQ(
      std::vector<int32_t>(msg.intermediate_shape().begin(), msg.intermediate_shape().end()),
      (std::vector<int32_t>{1, 2, 4096, 10}));

  PtShape loaded;
  loaded.from_proto(msg);
  EXPECT_EQ(loaded.internal_n, s.internal_n);
  EXPECT_EQ(loaded.n_axis_external, s.n_axis_external);
  EXPECT_EQ(loaded.external_shape, s.external_shape);
  EXPECT_EQ(loaded.internal_shape, s.internal_shape);
  EXPECT_EQ(loaded.intermediate_shape, s.intermediate_shape);
}

TEST(PtShape, WireKeepsLow32BitsAndLoadSignExtends) {
  PtShape s;
  // The fields are set directly, skipping the constructor's 32-bit checks, to see what the message
  // does with wider entries.
  s.internal_n = 8;
  s.external_shape = {2147483648LL, 4294967301LL, 7};  // 2^31, 2^32 + 5
  const morvane_proto::PtShape msg = s.to_proto();
  ASSERT_EQ(msg.external_shape_size(), 3);
  // Only the low 32 bits survive: 2^31 becomes the lowest int32 and 2^32 + 5 becomes 5.
  EXPECT_EQ(msg.external_shape(0), -2147483647 - 1);
  EXPECT_EQ(msg.external_shape(1), 5);
  PtShape loaded;
  loaded.from_proto(msg);
  // Loading widens each int32 with its sign, so 2^31 comes back negative.
  EXPECT_EQ(loaded.external_shape, (Shape{-2147483648LL, 5, 7}));
}

TEST(PtShape, LoadAppendsAndSaveAppends) {
  const morvane_proto::PtShape msg = PtShape(8, {3, 9}).to_proto();
  PtShape twice;
  twice.from_proto(msg);
  // from_proto appends to the vectors it already holds instead of replacing them, so loading twice
  // doubles every shape.
  twice.from_proto(msg);
  EXPECT_EQ(twice.external_shape, (Shape{3, 9, 3, 9}));
  // In {3, 9} the packed axis 9 needs two blocks of 8 behind a leading product of 3.
  EXPECT_EQ(twice.internal_shape, (Shape{3, 2, 1, 8, 3, 2, 1, 8}));

  morvane_proto::PtShape target;
  target.add_external_shape(42);
  // With a target, to_proto appends its fields after the existing 42 and returns a copy of the
  // filled target.
  const morvane_proto::PtShape copy = PtShape(8, {3, 9}).to_proto(&target);
  ASSERT_EQ(target.external_shape_size(), 3);
  EXPECT_EQ(target.external_shape(0), 42);
  EXPECT_EQ(target.external_shape(2), 9);
  EXPECT_EQ(copy.SerializeAsString(), target.SerializeAsString());
}

}  // namespace
