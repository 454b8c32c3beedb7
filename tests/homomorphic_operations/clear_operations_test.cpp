// Each clear operation in both number systems against a plain reference
// (explicit loops, 128-bit sums, centring by 2r > t), and every refusal.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "clear_op_fixtures.h"
#include "homomorphic_operations/clear_operations.h"

namespace {

using namespace clear_op_fixtures;
using homomorphic_operations::apply_clear;
using homomorphic_operations::unfold_patches;

// Plaintext modulus of rbgv(). Centring with 2r > t keeps r = 32768 as it is, because 65536 is not
// above 65537, and turns r = 32769 into 32769 - 65537 = -32768. The square case around t/2 sits on
// exactly this boundary.
constexpr int64_t kT = 65537;
// 2^62 is used so that products overflow int64 and so that stored values exceed 2^53, the limit of
// exact integers in double.
constexpr int64_t kTwo62 = int64_t{1} << 62;

// One row of the case table. The context picks the number system, and op is the HomOpType number
// passed to apply_clear as it is. The result must match expected in dtype, shape and values.
struct OpCase {
  std::string name;
  const context_utils::Context* ctx;
  int32_t op;
  at::Tensor x;
  morvane_proto::ApplyClearParams params;
  at::Tensor expected;
  double tolerance = 0;  // 0: exact
};

// The conversion to double is exact only for magnitudes up to 2^53, so it only feeds the float
// cases and not the big int64 inputs.
std::vector<double> as_doubles(const std::vector<int64_t>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// The inputs below are shared by several cases. Each reference is therefore computed on the same
// tensor that apply_clear receives, and the loop later clones it.
std::vector<OpCase> op_cases() {
  using namespace morvane_proto;
  const at::Tensor x23 = f64({-2, -1, 0, 1, 2, 3}, {2, 3});
  const at::Tensor x234 = f64(as_doubles(ramp(24, 1, -12)), {2, 3, 4});
  const at::Tensor r234 = i64(ramp(24, 9973, -100000), {2, 3, 4});
  // w builds an int64 weight matrix of rows x cols from its scale and offset. wd is the float64
  // version with scale 1 and offset -7, used for the CKKS matmuls.
  auto w = [](int64_t rows, int64_t cols, int64_t scale, int64_t offset) {
    return i64(ramp(rows * cols, scale, offset), {rows, cols});
  };
  auto wd = [&](int64_t rows, int64_t cols) { return w(rows, cols, 1, -7).to(at::kDouble); };
  const at::Tensor x245 = f64(as_doubles(ramp(40, 3, -50)), {2, 4, 5});
  const at::Tensor x2133 = f32({1, -2, 3, -4, 5, -6, 7, -8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
                               {2, 1, 3, 3});
  // The large step arguments are meant to push entries past 2^53, as the case names say. A path
  // through double would round such values, so these unfold cases catch any loss of exactness.
  const at::Tensor big134 = i64(ramp(12, kTwo62 / 16, 3), {1, 3, 4});
  const at::Tensor big2233 = i64(ramp(36, -(kTwo62 / 40), 7), {2, 2, 3, 3});
  // This carries a clamp bound next to the constant. The case expects plain x + 100 with nothing
  // clamped at 1, so ConstAdd must read only const_add.
  morvane_proto::ApplyClearParams add_and_clamp = add_params(f64({100}, {1}));
  add_and_clamp.mutable_clamp()->set_max_val(1.0f);

  // The t7 rows can be traced by hand. For example, 3 + 1 = 4 and 2*4 > 7, so the result is -3.
  // Likewise -2 * 5 = -10 ≡ 4 gives -3, -2 * 2 = -4 ≡ 3 stays 3, and the size-1 matmul gives 3*2 =
  // 6 → -1 and 5*2 = 10 ≡ 3 → 3. The empty-axis rows show the output shape: the matrix's row count
  // comes first and the contracted axis is dropped, so {2,0,3} becomes {4,2,3}.
  return {
      // CKKS: arithmetic in the library's promoted type, then float64.
      {"ckks const add broadcasts a row", &ckks(), ConstAdd, x23,
       add_params(f64({10, 20, 30}, {3})), ref_elementwise(x23, f64({10, 20, 30}, {3}), false, 0)},
      {"ckks int64 plus float32 is summed in float32", &ckks(), ConstAdd, i64({16777217}, {1}),
       add_params(f32({0}, {1})), f64({16777216}, {1})},
      {"ckks const add reads only its own field", &ckks(), ConstAdd, x23, add_and_clamp,
       ref_elementwise(x23, f64({100}, {1}), false, 0)},
      {"ckks const mul by a zero-dimensional constant", &ckks(), ConstMul,
       at::tensor(std::vector<int32_t>{1, -2, 3}, at::kInt), mul_params(at::scalar_tensor(2.5, at::kDouble)),
       f64({2.5, -5, 7.5}, {3})},
      {"ckks square", &ckks(), Square, f32({-3, 0.5, 4}, {3}), no_params(), f64({9, 0.25, 16}, {3})},
      {"ckks matmul over a middle axis", &ckks(), MatMulBaseKey, x234, matmul_params(wd(5, 3), 1),
       ref_matmul(x234, wd(5, 3), 1, 0)},
      {"ckks matmul with a negative axis", &ckks(), MatMulBaseKey, x234,
       matmul_params(wd(5, 3), -2), ref_matmul(x234, wd(5, 3), 1, 0)},
      {"ckks full-key matmul is the same product", &ckks(), MatMulFullKey, x234,
       matmul_params(wd(5, 3), 1), ref_matmul(x234, wd(5, 3), 1, 0)},
      {"ckks matmul over the last axis", &ckks(), MatMulFullKey, x234, matmul_params(wd(5, 4), 2),
       ref_matmul(x234, wd(5, 4), 2, 0)},
      {"ckks matmul over the first axis", &ckks(), MatMulBaseKey, x234, matmul_params(wd(5, 2), 0),
       ref_matmul(x234, wd(5, 2), 0, 0)},
      {"ckks matmul of a vector", &ckks(), MatMulBaseKey, f64({1, 2, 3}, {3}),
       matmul_params(wd(2, 3), 0), ref_matmul(f64({1, 2, 3}, {3}), wd(2, 3), 0, 0)},
      {"ckks matmul over an empty axis gives zeros", &ckks(), MatMulBaseKey,
       at::zeros({2, 0, 3}, at::kDouble), matmul_params(at::zeros({4, 0}, at::kDouble), 1),
       at::zeros({4, 2, 3}, at::kDouble)},
      {"ckks unfold of a 3-d tensor with padding and stride", &ckks(), Unfold, x245,
       unfold_params({2, 3}, {1, 0}, {2, 1}), ref_unfold<double>(x245, 2, 3, 1, 0, 2, 1)},
      {"ckks unfold of a batch ignores third entries", &ckks(), Unfold, x2133,
       unfold_params({2, 2, 9}, {0, 0, 9}, {1, 1, 9}), ref_unfold<float>(x2133, 2, 2, 0, 0, 1, 1)},
      {"reshape infers one axis", &ckks(), Reshape, x23, reshape_params({3, -1}),
       f64({-2, -1, 0, 1, 2, 3}, {3, 2})},
      {"reshape without parameters is zero-dimensional", &ckks(), Reshape, f64({7}, {1, 1}),
       no_params(), at::scalar_tensor(7.0, at::kDouble)},
      {"softmax along the last axis", &ckks(), Softmax, x23, softmax_params(-1),
       ref_softmax_2d(x23, 1), 1e-12},
      {"softmax without parameters runs along axis 0", &ckks(), Softmax,
       f32({-2, -1, 0, 1, 2, 3}, {2, 3}), no_params(),
       ref_softmax_2d(f32({-2, -1, 0, 1, 2, 3}, {2, 3}), 0).to(at::kFloat), 1e-6},
      {"relu", &ckks(), ReLU, f64({-1.5, 0, 2}, {3}), no_params(), f64({0, 0, 2}, {3})},
      {"clamp between its bounds", &ckks(), Clamp, f64({-3, -1, 0.5, 6, 7}, {5}),
       clamp_params(-1, 6), f64({-1, -1, 0.5, 6, 6}, {5})},
      {"clamp without parameters zeroes everything", &ckks(), Clamp, f64({-3, 0.5, 7}, {3}),
       no_params(), f64({0, 0, 0}, {3})},

      // RBGV, t = 65537: operands reduced, combined exactly, centred.
      {"rbgv const add with large and negative values", &rbgv(), ConstAdd,
       i64({-5, 70000, int64_t{1} << 40, -(int64_t{1} << 40), 65536, 32768}, {2, 3}),
       add_params(i64({1, -kT * 3, 32769}, {3})),
       ref_elementwise(i64({-5, 70000, int64_t{1} << 40, -(int64_t{1} << 40), 65536, 32768}, {2, 3}),
                       i64({1, -kT * 3, 32769}, {3}), false, kT)},
      {"rbgv const mul of values near 2^62", &rbgv(), ConstMul,
       i64({kTwo62 + 5, -kTwo62, 3, -1}, {4}), mul_params(i64({(int64_t{1} << 61) - 1}, {1})),
       ref_elementwise(i64({kTwo62 + 5, -kTwo62, 3, -1}, {4}), i64({(int64_t{1} << 61) - 1}, {1}),
                       true, kT)},
      {"rbgv square around t/2", &rbgv(), Square, i64({32768, 32769, -32768, 65536, kTwo62}, {5}),
       no_params(),
       ref_elementwise(i64({32768, 32769, -32768, 65536, kTwo62}, {5}),
                       i64({32768, 32769, -32768, 65536, kTwo62}, {5}), true, kT)},
      {"rbgv matmul over a middle axis", &rbgv(), MatMulBaseKey, r234,
       matmul_params(w(5, 3, 4099, -30000), 1), ref_matmul(r234, w(5, 3, 4099, -30000), 1, kT)},
      {"rbgv full-key matmul over the first axis", &rbgv(), MatMulFullKey, r234,
       matmul_params(w(5, 2, -65536, 1), 0), ref_matmul(r234, w(5, 2, -65536, 1), 0, kT)},
      {"rbgv matmul over the last axis", &rbgv(), MatMulBaseKey, r234,
       matmul_params(w(3, 4, 30011, 65530), -1), ref_matmul(r234, w(3, 4, 30011, 65530), 2, kT)},
      {"rbgv matmul over an axis of size 1", &rbgv(), MatMulBaseKey,
       i64({65536, 40000, -3, 32768, 1, 2}, {2, 1, 3}), matmul_params(w(4, 1, 16385, 2), 1),
       ref_matmul(i64({65536, 40000, -3, 32768, 1, 2}, {2, 1, 3}), w(4, 1, 16385, 2), 1, kT)},
      {"rbgv matmul over an empty axis gives zeros", &rbgv(), MatMulBaseKey,
       at::zeros({2, 0, 3}, at::kLong), matmul_params(at::zeros({4, 0}, at::kLong), 1),
       at::zeros({4, 2, 3}, at::kLong)},
      {"rbgv unfold keeps values above 2^53 exact", &rbgv(), Unfold, big134,
       unfold_params({2, 2}, {1, 1}, {1, 2}), ref_unfold<int64_t>(big134, 2, 2, 1, 1, 1, 2)},
      {"rbgv unfold of a batch", &rbgv(), Unfold, big2233, unfold_params({3, 2}, {0, 1}, {2, 1}),
       ref_unfold<int64_t>(big2233, 3, 2, 0, 1, 2, 1)},
      {"rbgv relu keeps int64", &rbgv(), ReLU, i64({-4, 0, 5}, {3}), no_params(),
       i64({0, 0, 5}, {3})},
      {"rbgv reshape", &rbgv(), Reshape, i64({1, 2, 3, 4}, {4}), reshape_params({2, 2}),
       i64({1, 2, 3, 4}, {2, 2})},

      // RBGV, t = 7.
      {"t7 const add of 6 and 2 gives 1", &rbgv7(), ConstAdd, i64({6}, {1}),
       add_params(i64({2}, {1})), i64({1}, {1})},
      {"t7 const add of 3 and 1 gives -3", &rbgv7(), ConstAdd, i64({3}, {1}),
       add_params(i64({1}, {1})), i64({-3}, {1})},
      {"t7 square of -1 gives 1", &rbgv7(), Square, i64({-1}, {1}), no_params(), i64({1}, {1})},
      {"t7 products centre at the boundary", &rbgv7(), ConstMul, i64({2, 3, -2, -2}, {4}),
       mul_params(i64({2, 1, 2, 5}, {4})), i64({-3, 3, 3, -3}, {4})},
      {"t7 matmul over an axis of size 1 centres the products", &rbgv7(), MatMulBaseKey,
       i64({3, 5}, {2, 1}), matmul_params(i64({2}, {1, 1}), 1), i64({-1, 3}, {1, 2})},
  };
}

TEST(ClearOperations, EachOperationMatchesItsReference) {
  for (const OpCase& c : op_cases()) {
    SCOPED_TRACE(c.name);
    at::Tensor result;
    // The clone gives the call its own storage, so an in-place change cannot reach the input
    // shared with later cases.
    ASSERT_NO_THROW(result = apply_clear(c.op, *c.ctx, c.x.clone(), c.params));
    EXPECT_EQ(result.scalar_type(), c.expected.scalar_type());
    // An ASSERT returns from the whole test, so a shape mismatch here also skips every remaining
    // case. The dtype check above is only an EXPECT, so the values are still compared.
    ASSERT_EQ(result.sizes(), c.expected.sizes());
    // A tolerance of 0 demands exact equality, as for all integer and plain arithmetic cases.
    // at::allclose is given relative tolerance 0, so only the absolute bound applies.
    if (c.tolerance == 0) {
      EXPECT_TRUE(at::equal(result, c.expected)) << result << "\nexpected\n" << c.expected;
    } else {
      EXPECT_TRUE(at::allclose(result, c.expected, 0, c.tolerance)) << result;
    }
  }
}

// unfold_patches on int64 must equal at::im2col on the same values as float64 with dilation 1. The
// comparison is valid only while every value is exact in double, and converting back to kLong is
// then lossless.
TEST(ClearOperations, Int64UnfoldEqualsTheLibraryOnExactDoubles) {
  struct Shape {
    std::vector<int64_t> sizes;
    std::vector<int64_t> kernel, padding, stride;
  };
  // The shapes cover a padded square kernel, an unbatched 3-d input with a wide stride, a batch, a
  // batch of size 0, and padding and stride larger than a 1x1 image.
  const std::vector<Shape> shapes = {
      {{1, 5, 5}, {3, 3}, {1, 1}, {1, 1}},     {{2, 4, 7}, {1, 4}, {0, 2}, {3, 2}},
      {{3, 2, 6, 5}, {2, 3}, {2, 0}, {2, 2}},  {{0, 2, 3, 3}, {2, 2}, {0, 0}, {1, 1}},
      {{1, 1, 1, 1}, {1, 1}, {3, 3}, {4, 1}},
  };
  for (const Shape& s : shapes) {
    int64_t numel = 1;
    for (int64_t v : s.sizes) numel *= v;
    const at::Tensor x = i64(ramp(numel, 7919, -40000), s.sizes);
    const at::Tensor expected =
        at::im2col(x.to(at::kDouble), s.kernel, {1, 1}, s.padding, s.stride).to(at::kLong);
    const at::Tensor got = unfold_patches(x, s.kernel, s.padding, s.stride);
    EXPECT_EQ(got.sizes(), expected.sizes()) << x.sizes();
    EXPECT_TRUE(at::equal(got, expected)) << x.sizes();
  }
}

TEST(ClearOperations, TypesThatAreNoClearOperationAreRefused) {
  // The refused numbers include negatives and both int32 extremes.
  const std::vector<int32_t> refused = {0, 3, 5, 6, 7, 15, 99, -1, -3, INT32_MIN, INT32_MAX};
  // Both constants are present, so a refusal can only come from the type number and not from
  // missing parameters.
  morvane_proto::ApplyClearParams everything = add_params(f64({1}, {1}));
  *everything.mutable_const_mul() = mul_params(f64({1}, {1})).const_mul();
  for (const auto* ctx : {&ckks(), &rbgv()}) {
    for (int32_t type : refused) {
      try {
        apply_clear(type, *ctx, i64({1, 2}, {2}), everything);
        // This is reached only if apply_clear returns. An exception of any type other than
        // invalid_argument escapes the try and fails the test.
        ADD_FAILURE() << "type " << type << " was applied";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ApplyClear not implemented for HomOpType") << type;
      }
    }
  }
}

TEST(ClearOperations, ConstantsMustBePresent) {
  using namespace morvane_proto;
  struct Case {
    std::string name;
    int32_t op;
    ApplyClearParams params;
  };
  // mutable_const_add() and mutable_const_mul() create empty sub-messages. The operation's
  // parameters are therefore present, but its constant tensor is not, which is checked separately
  // from no parameters at all.
  ApplyClearParams add_without_data, mul_without_data, matmul_without_data;
  add_without_data.mutable_const_add();
  mul_without_data.mutable_const_mul();
  // Setting only the axis makes const_mat_mul present without its matrix.
  matmul_without_data.mutable_const_mat_mul()->set_pt_mul_axis(1);
  // Parameters of the other operations do not stand in for a missing constant.
  ApplyClearParams others = add_params(f64({1}, {1}));
  *others.mutable_const_mul() = mul_params(f64({1}, {1})).const_mul();
  // Each name is the exact prefix of the expected message, and the ConstAdd case with mul_params
  // shows that another operation's constant is not accepted in its place.
  const std::vector<Case> cases = {
      {"ConstAdd", ConstAdd, no_params()},
      {"ConstAdd", ConstAdd, add_without_data},
      {"ConstAdd", ConstAdd, mul_params(f64({1}, {1}))},
      {"ConstMul", ConstMul, no_params()},
      {"ConstMul", ConstMul, mul_without_data},
      {"MatMulBaseKey", MatMulBaseKey, no_params()},
      {"MatMulBaseKey", MatMulBaseKey, matmul_without_data},
      {"MatMulFullKey", MatMulFullKey, others},
      {"MatMulFullKey", MatMulFullKey, matmul_without_data},
  };
  for (const auto* ctx : {&ckks(), &rbgv()}) {
    for (const Case& c : cases) {
      try {
        apply_clear(c.op, *ctx, i64({1, 2, 3, 4}, {2, 2}), c.params);
        ADD_FAILURE() << c.name << " ran without its constant";
      } catch (const std::invalid_argument& e) {
        // The message must match for both contexts, so the presence check comes before any
        // number-system-specific work.
        EXPECT_EQ(std::string(e.what()), c.name + " needs its constant tensor");
      }
    }
  }
}

TEST(ClearOperations, UnfoldListsNeedTwoEntries) {
  // The kernel, padding and stride lists each need at least two entries. Each list here is missing
  // an entry in one of them, or in all three.
  const std::vector<morvane_proto::ApplyClearParams> short_lists = {
      no_params(),
      unfold_params({2}, {0, 0}, {1, 1}),
      unfold_params({2, 2}, {0}, {1, 1}),
      unfold_params({2, 2}, {0, 0}, {1}),
      unfold_params({}, {}, {}),
  };
  // Both a float64 and an int64 image go through the CKKS context with the same short lists.
  for (const at::Tensor& x : {f64(as_doubles(ramp(18, 1, 0)), {2, 3, 3}),
                              i64(ramp(18, 1, 0), {2, 3, 3})}) {
    for (const auto& params : short_lists) {
      EXPECT_THROW(apply_clear(morvane_proto::Unfold, ckks(), x, params), std::invalid_argument)
          << params.ShortDebugString();
    }
  }
}

// A rank-3 tensor accepts axes from -3 to 2, so 3 and -4 lie just outside that range. A
// zero-dimensional tensor has no axis at all.
TEST(ClearOperations, MatMulAxisMustLieWithinTheRank) {
  struct Case {
    std::vector<int64_t> sizes;
    int32_t axis;
  };
  const std::vector<Case> cases = {
      {{2, 3, 4}, 3}, {{2, 3, 4}, -4}, {{2, 3, 4}, 100}, {{2, 3, 4}, INT32_MIN}, {{}, 0}, {{}, -1},
  };
  for (const auto* ctx : {&ckks(), &rbgv()}) {
    for (const Case& c : cases) {
      int64_t numel = 1;
      for (int64_t v : c.sizes) numel *= v;
      // For the empty sizes list numel stays 1, which gives a one-element zero-dimensional input.
      const at::Tensor x = i64(ramp(numel, 1, 0), c.sizes);
      // The matrix rows match none of these axes, yet invalid_argument is required. The axis check
      // must therefore fire before the library's shape checks, whose errors are c10::Error or
      // runtime_error.
      EXPECT_THROW(apply_clear(morvane_proto::MatMulBaseKey, *ctx, x,
                               matmul_params(i64({1, 2, 3, 4}, {2, 2}), c.axis)),
                   std::invalid_argument)
          << c.axis;
    }
  }
}

// These inputs pass apply_clear's own checks and fail inside the library. An invalid_argument
// would escape both catch clauses and fail the test.
TEST(ClearOperations, ShapeAndTypeErrorsAreTheLibrarys) {
  using namespace morvane_proto;
  struct Case {
    std::string name;
    const context_utils::Context* ctx;
    int32_t op;
    at::Tensor x;
    ApplyClearParams params;
  };
  const std::vector<Case> cases = {
      {"unfold of a 2-d tensor", &ckks(), Unfold, f64({1, 2, 3, 4}, {2, 2}),
       unfold_params({1, 1}, {0, 0}, {1, 1})},
      {"int64 unfold of a 2-d tensor", &rbgv(), Unfold, i64({1, 2, 3, 4}, {2, 2}),
       unfold_params({1, 1}, {0, 0}, {1, 1})},
      {"int64 unfold with a kernel larger than the image", &rbgv(), Unfold,
       i64(ramp(4, 1, 0), {1, 2, 2}), unfold_params({3, 3}, {0, 0}, {1, 1})},
      {"int64 unfold with a zero stride", &rbgv(), Unfold, i64(ramp(4, 1, 0), {1, 2, 2}),
       unfold_params({1, 1}, {0, 0}, {0, 1})},
      {"reshape to another element count", &ckks(), Reshape, f64({1, 2, 3}, {3}),
       reshape_params({2, 2})},
      {"reshape without parameters of several elements", &ckks(), Reshape, f64({1, 2}, {2}),
       no_params()},
      {"softmax axis out of range", &ckks(), Softmax, f64({1, 2}, {2}), softmax_params(3)},
      {"rbgv float operand", &rbgv(), ConstAdd, f64({1, 2}, {2}), add_params(i64({1}, {1}))},
      {"constant that does not broadcast", &ckks(), ConstAdd, f64({1, 2}, {2}),
       add_params(f64({1, 2, 3}, {3}))},
      {"matrix without axes", &ckks(), MatMulBaseKey, f64({1, 2}, {2}),
       matmul_params(at::scalar_tensor(2.0, at::kDouble), 0)},
      {"matrix rows that do not match", &rbgv(), MatMulBaseKey, i64({1, 2}, {2}),
       matmul_params(i64({1, 2, 3, 4, 5, 6}, {2, 3}), 0)},
  };
  // Any accepted call is reported by name, and no message is compared because the library's
  // wording is not fixed here.
  for (const Case& c : cases) {
    // c10::Error from the library's checks, std::runtime_error from its shape
    // inference; both are RuntimeError in the host.
    try {
      apply_clear(c.op, *c.ctx, c.x, c.params);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const c10::Error&) {
    } catch (const std::runtime_error&) {
    }
  }
}

// The 3x3 kernel does not fit a 2x2 image without padding, so both paths must reject it.
TEST(ClearOperations, Int64UnfoldReportsTheLibrarysShapeError) {
  // The same 3-d image through the float64 kernel and the exact int64 path.
  const auto params = unfold_params({3, 3}, {0, 0}, {1, 1});
  // An error stays empty if its call returns normally. Any exception other than c10::Error
  // propagates and fails the test.
  std::string float_error, int_error;
  try {
    apply_clear(morvane_proto::Unfold, ckks(), f64({1, 2, 3, 4}, {1, 2, 2}), params);
  } catch (const c10::Error& e) {
    float_error = e.what_without_backtrace();
  }
  try {
    apply_clear(morvane_proto::Unfold, rbgv(), i64({1, 2, 3, 4}, {1, 2, 2}), params);
  } catch (const c10::Error& e) {
    int_error = e.what_without_backtrace();
  }
  // This guards against both calls succeeding, since two empty strings would otherwise compare
  // equal.
  EXPECT_FALSE(float_error.empty());
  // The int64 path must report the same message, without the backtrace, as the float64 kernel
  // does.
  EXPECT_EQ(int_error, float_error);
}

}  // namespace
