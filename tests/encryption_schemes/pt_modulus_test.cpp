// Reduction modulo the plaintext modulus and the centred lift, against values
// worked out by hand and the plain rule 2y > t.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/pt_modulus.h"

namespace {

using encryption_schemes::center_mod_pt;
using encryption_schemes::reduce_mod_pt;

// Only the plaintext modulus list is read by these helpers.
context_utils::Context context_with_t(int64_t t) {
  context_utils::Context ctx;
  ctx.params.pt_mod_state.active_q_list = at::tensor(std::vector<int64_t>{t}, at::kLong);
  return ctx;
}

at::Tensor int64s(const std::vector<int64_t>& values) {
  return at::tensor(values, at::kLong);
}

std::vector<int64_t> values_of(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

TEST(PtModulus, ReduceLandsInRangeInPlace) {
  for (int64_t t : {int64_t{7}, int64_t{8}, int64_t{65537}, (int64_t{1} << 30) + 3}) {
    const std::vector<int64_t> input = {-1, t, 2 * t + 3, 0, t - 1, -t, -(int64_t{1} << 62),
                                        (int64_t{1} << 62) + 1};
    at::Tensor x = int64s(input);
    const at::Tensor result = reduce_mod_pt(context_with_t(t), x);
    EXPECT_TRUE(result.is_same(x)) << t;
    const std::vector<int64_t> got = values_of(x);
    for (size_t i = 0; i < input.size(); ++i) {
      int64_t expected = input[i] % t;  // truncating, then lifted into [0, t)
      if (expected < 0) expected += t;
      EXPECT_EQ(got[i], expected) << "t = " << t << ", x = " << input[i];
    }
  }
  EXPECT_EQ(values_of(reduce_mod_pt(context_with_t(65537), int64s({-1, 65537, 131077}))),
            (std::vector<int64_t>{65536, 0, 3}));
}

// A plaintext modulus of -1 from an unchecked context must not trap on the
// most negative value (the library's remainder overflows there); every value
// reduces to 0, as it does modulo 1.
TEST(PtModulus, ReduceByMinusOneDoesNotTrap) {
  const int64_t most_negative = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(values_of(reduce_mod_pt(context_with_t(-1), int64s({most_negative, 5, -3}))),
            (std::vector<int64_t>{0, 0, 0}));
}

TEST(PtModulus, CenterSubtractsOneModulusAboveHalf) {
  struct Case {
    int64_t t;
    std::vector<int64_t> y;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {7, {0, 3, 4, 6}, {0, 3, -3, -1}},
      {7, {8}, {1}},  // not reduced: one t only
      {8, {4, 5, 7}, {4, -3, -1}},
      {2, {0, 1}, {0, 1}},
  };
  for (const auto& c : cases) {
    const at::Tensor y = int64s(c.y);
    const at::Tensor result = center_mod_pt(context_with_t(c.t), y);
    EXPECT_EQ(result.scalar_type(), at::kLong);
    EXPECT_EQ(values_of(result), c.expected) << "t = " << c.t;
    EXPECT_EQ(values_of(y), c.y) << "the argument is left as it was";
  }
}

TEST(PtModulus, CenterMatchesTheExactRuleBelowTwoToThe24) {
  for (int64_t t : {int64_t{3}, int64_t{97}, int64_t{65537}, int64_t{65536}, (int64_t{1} << 24) - 3}) {
    std::vector<int64_t> y;
    for (int64_t v = 0; v < 40; ++v) y.push_back(v);
    for (int64_t v = t / 2 - 20; v < t / 2 + 20; ++v) if (v >= 0) y.push_back(v);
    for (int64_t v = t - 20; v < t; ++v) if (v >= 0) y.push_back(v);
    const std::vector<int64_t> got = values_of(center_mod_pt(context_with_t(t), int64s(y)));
    for (size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(got[i], 2 * y[i] > t ? y[i] - t : y[i]) << "t = " << t << ", y = " << y[i];
    }
  }
}

TEST(PtModulus, CenterBoundaryFollowsFloat32AboveTwoToThe24) {
  // float32 rounds 2^29 + 2 .. 2^29 + 32 to 2^29, which is float32(t) / 2.
  const int64_t t = (int64_t{1} << 30) + 3;
  const int64_t half = int64_t{1} << 29;
  std::vector<int64_t> y;
  for (int64_t v = half + 2; v <= half + 33; ++v) y.push_back(v);
  const std::vector<int64_t> got = values_of(center_mod_pt(context_with_t(t), int64s(y)));
  for (size_t i = 0; i + 1 < y.size(); ++i) EXPECT_EQ(got[i], y[i]) << y[i];
  EXPECT_EQ(got.back(), half + 33 - t);
}

TEST(PtModulus, ShapesBroadcastAgainstTheModulus) {
  const auto ctx = context_with_t(7);
  const at::Tensor y = int64s({1, 2, 3, 4, 5, 6}).view({2, 3});
  const at::Tensor centred = center_mod_pt(ctx, y);
  EXPECT_EQ(centred.sizes(), y.sizes());
  EXPECT_EQ(values_of(centred), (std::vector<int64_t>{1, 2, 3, -3, -2, -1}));
  // A zero-dimensional operand cannot take the [1]-shaped modulus in place.
  EXPECT_THROW(reduce_mod_pt(ctx, at::scalar_tensor(3, at::kLong)), c10::Error);
}

}  // namespace
