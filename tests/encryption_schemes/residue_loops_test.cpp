// The single-pass residue loops of CKKS against the tensor operations they
// stand for, on canonical residues, the int64 extremes, values beyond the
// prime, and the inputs the loops leave to those operations.
#include "encryption_schemes/residue_loops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "context_utils/context_arith.h"
#include "tensor_engine/mod_arith.h"

namespace {

using encryption_schemes::mul_add_mod;
using encryption_schemes::negated_residues_mod_primes;
using encryption_schemes::residues_mod_primes;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

at::Tensor longs(const std::vector<int64_t>& v) { return at::tensor(v, at::kLong); }

// Primes on both sides of 2^31, up to the largest positive int64.
const std::vector<int64_t> kPrimes = {3, 2147483647, (int64_t{1} << 61) - 1, kMax};

at::Tensor edge_values() {
  std::vector<int64_t> v = {0, 1, -1, 2, -2, kMin, kMin + 1, kMax, kMax - 1};
  // q ± 1 wraps around at the int64 extremes (kMax + 1 is kMin), added in
  // unsigned arithmetic where the wrap is defined.
  auto wrapping_add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  for (int64_t q : kPrimes) {
    for (int64_t d : {-1, 0, 1}) {
      v.push_back(wrapping_add(q, d));
      v.push_back(wrapping_add(-q, d));
    }
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 64; ++i) v.push_back(static_cast<int64_t>(rng()));
  return longs(v);
}

TEST(CkksResidues, ResiduesMatchTheRemainderOfEveryPrime) {
  const at::Tensor q = longs(kPrimes);
  const at::Tensor x = edge_values().slice(0, 0, 96).reshape({-1, 3});
  const at::Tensor expected = context_utils::reduce_mod_q_list(q, x);
  EXPECT_TRUE(residues_mod_primes(q, x).equal(expected));
  EXPECT_TRUE(negated_residues_mod_primes(q, x).equal(at::remainder(-expected, q)));
}

// A list with a non-positive entry, or input of another type, takes the
// tensor operations: the same values, or their errors.
TEST(CkksResidues, OtherDivisorsAndTypesFollowTheTensorOperations) {
  const at::Tensor x = edge_values();
  for (const at::Tensor& q : {longs({7, -1}), longs({-5, 11})}) {
    const at::Tensor expected = context_utils::reduce_mod_q_list(q, x);
    EXPECT_TRUE(residues_mod_primes(q, x).equal(expected)) << q;
    EXPECT_TRUE(negated_residues_mod_primes(q, x).equal(at::remainder(-expected, q))) << q;
  }
  EXPECT_THROW(residues_mod_primes(longs({7, 0}), x), c10::Error);
  const at::Tensor floats = at::arange(-5, 5, at::kDouble);
  EXPECT_TRUE(residues_mod_primes(longs({7}), floats)
                  .equal(context_utils::reduce_mod_q_list(longs({7}), floats)));
}

// c + a·s with s broadcast over [..., n, L]: canonical residues take the
// prepared division, everything else the generic rule.
TEST(CkksResidues, MulAddMatchesTheModularKernels) {
  const at::Tensor q = longs({2147483647, (int64_t{1} << 61) - 1, kMax});
  const int64_t n = 8;
  std::mt19937_64 rng(9);
  auto canonical = [&](std::vector<int64_t> shape) {
    at::Tensor t = at::empty(shape, at::kLong);
    int64_t* p = t.data_ptr<int64_t>();
    for (int64_t i = 0; i < t.numel(); ++i) {
      p[i] = static_cast<int64_t>(rng() % static_cast<uint64_t>(q[i % 3].item<int64_t>()));
    }
    return t;
  };
  // Enough products near q^2 for Barrett's estimate to fall one short.
  const at::Tensor a = canonical({256, n, 3});
  const at::Tensor c = canonical({256, n, 3});
  const at::Tensor s = canonical({n, 3});
  at::Tensor wild = a.clone();
  const at::Tensor edges = edge_values();
  wild.view(-1).slice(0, 0, edges.numel()) = edges;
  struct Case {
    const char* name;
    at::Tensor a, s, c;
  };
  const std::vector<Case> cases = {
      {"canonical", a, s, c},
      {"s with leading unit axes", a, s.view({1, 1, n, 3}), c},
      {"a beyond its primes", wild, s, c},
      {"c beyond its primes", a, s, wild},
      {"s beyond its primes", a, wild.select(0, 0), c},
      {"broadcast c (tensor path)", a, s, c.select(0, 0)},
      {"s with more rows (tensor path)", a.select(0, 0), a, c.select(0, 0)},
  };
  for (const Case& t : cases) {
    const at::Tensor expected = tensor_engine::mod_add(t.c, tensor_engine::mod_mul(t.a, t.s, q), q);
    EXPECT_TRUE(mul_add_mod(t.a, t.s, t.c, q).equal(expected)) << t.name;
  }
  EXPECT_THROW(mul_add_mod(a, s, c, longs({5, 0, 7})), std::invalid_argument);

  // Divisors that are powers of two (2^128 - 1 is one short of a multiple)
  // and 1.
  const at::Tensor powers = longs({1, 2, int64_t{1} << 62});
  for (const at::Tensor& x : {a, wild}) {
    const at::Tensor reduced = at::remainder(x, powers);
    const at::Tensor key = at::remainder(s, powers);
    const at::Tensor expected =
        tensor_engine::mod_add(reduced, tensor_engine::mod_mul(reduced, key, powers), powers);
    EXPECT_TRUE(mul_add_mod(reduced, key, reduced, powers).equal(expected));
  }
}

}  // namespace
