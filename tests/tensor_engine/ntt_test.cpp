// The transforms against direct evaluation, the schoolbook negacyclic product
// and plain fully-reduced butterflies; tables are searched for here with
// 128-bit arithmetic, independently of the library.
#include "tensor_engine/ntt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/residue_oracle.h"

namespace {

using tensor_engine::ntt_forward_tables;
using tensor_engine::ntt_inverse_tables;
using u128 = unsigned __int128;

// Exact for any q > 0, as the product of two 64-bit values fits in 128 bits.
uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(u128(a) * b % q); }

// Square-and-multiply over the exponent's bits; 1 % q makes q = 1 give 0.
uint64_t pow_mod(uint64_t base, uint64_t exponent, uint64_t q) {
  uint64_t result = 1 % q;
  base %= q;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = mul_mod(result, base, q);
    base = mul_mod(base, base, q);
  }
  return result;
}

// Miller-Rabin with the first twelve primes as bases: exact below 2^64.
bool is_prime(uint64_t v) {
  if (v < 2) return false;
  const uint64_t bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t p : bases) {
    // Trial division by the bases first: a multiple of a base is prime only when it is that base.
    if (v % p == 0) return v == p;
  }
  // Writes v - 1 = d · 2^s with d odd.
  uint64_t d = v - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  // A base passes if a^d is 1 or v - 1, or if one of the next s - 1 squarings reaches v - 1; a
  // base that fails proves v composite.
  for (uint64_t a : bases) {
    uint64_t x = pow_mod(a, d, v);
    if (x == 1 || x == v - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = mul_mod(x, x, v);
      if (x == v - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

// The largest prime q < limit with q = 1 (mod 2n).
uint64_t prime_below(uint64_t limit, int64_t n) {
  const uint64_t step = 2 * static_cast<uint64_t>(n);
  // Starts at the largest value ≡ 1 (mod 2n) not above limit and steps down by 2n, so every
  // candidate keeps that congruence: limit 2^20 with n = 8 starts at 2^20 - 15.
  for (uint64_t q = (limit - 1) / step * step + 1;; q -= step) {
    if (is_prime(q)) return q;
  }
}

// A primitive 2n-th root of unity: psi^n = -1.
uint64_t primitive_root(uint64_t q, int64_t n) {
  for (uint64_t g = 2;; ++g) {
    // q ≡ 1 (mod 2n) makes (q - 1) / 2n whole, so psi^(2n) = 1; psi^n = -1 then rules out every
    // smaller order when n is a power of two.
    const uint64_t psi = pow_mod(g, (q - 1) / (2 * n), q);
    if (pow_mod(psi, n, q) == q - 1) return psi;
  }
}

int64_t bit_reverse(int64_t k, int64_t n) {
  int64_t r = 0;
  // Reverses the low log2(n) bits: for n = 8, 1 (001) gives 4 (100) and 6 (110) gives 3 (011).
  for (int64_t bit = 1; bit < n; bit <<= 1) r = (r << 1) | ((k & bit) ? 1 : 0);
  return r;
}

at::Tensor int64_tensor(const std::vector<int64_t>& values, std::vector<int64_t> sizes) {
  return at::tensor(values, at::kLong).reshape(sizes).clone();
}

// Tables for n and the given primes as the context carries them.
struct Tables {
  int64_t n = 0;
  std::vector<uint64_t> primes, roots;
  at::Tensor perm, q_list, psi_arr, psi_inv_arr, n_inv_list;

  Tables(int64_t n_, std::vector<uint64_t> primes_) : n(n_), primes(std::move(primes_)) {
    const int64_t count = static_cast<int64_t>(primes.size());
    std::vector<int64_t> perm_values(n), q_values, psi(count * n), psi_inv(count * n), n_inv;
    for (int64_t k = 0; k < n; ++k) perm_values[k] = bit_reverse(k, n);
    for (int64_t l = 0; l < count; ++l) {
      const uint64_t q = primes[l];
      // n = 1 has no butterflies and no 2n-th root search; root 1 fills the single table entry.
      const uint64_t root = n >= 2 ? primitive_root(q, n) : 1;
      const uint64_t root_inv = pow_mod(root, q - 2, q);
      roots.push_back(root);
      q_values.push_back(static_cast<int64_t>(q));
      n_inv.push_back(static_cast<int64_t>(pow_mod(n, q - 2, q)));
      for (int64_t k = 0; k < n; ++k) {
        // Row l, column k holds psi^bitrev(k): the twiddles in bit-reversed order, one row per
        // prime.
        psi[l * n + k] = static_cast<int64_t>(pow_mod(root, bit_reverse(k, n), q));
        psi_inv[l * n + k] = static_cast<int64_t>(pow_mod(root_inv, bit_reverse(k, n), q));
      }
    }
    perm = int64_tensor(perm_values, {n});
    q_list = int64_tensor(q_values, {count});
    psi_arr = int64_tensor(psi, {count, n});
    psi_inv_arr = int64_tensor(psi_inv, {count, n});
    n_inv_list = int64_tensor(n_inv, {count});
  }

  // Axis -2 by default, the n axis of an [n, L] residue tensor.
  at::Tensor forward(at::Tensor x, int axis = -2, bool inplace = true) const {
    return ntt_forward_tables(n, perm, q_list, psi_arr, x, axis, inplace);
  }
  at::Tensor inverse(at::Tensor x, int axis = -2) const {
    return ntt_inverse_tables(n, perm, q_list, psi_inv_arr, n_inv_list, x, axis);
  }
};

// Random residues in [-q_l, q_l) for every prime: [n, L].
at::Tensor random_residues(const Tables& t, std::mt19937_64& rng) {
  std::vector<int64_t> values(t.n * t.primes.size());
  for (int64_t k = 0; k < t.n; ++k) {
    for (size_t l = 0; l < t.primes.size(); ++l) {
      const uint64_t q = t.primes[l];
      // Row-major [n, L]: entry k · L + l is drawn for prime l.
      values[k * t.primes.size() + l] = static_cast<int64_t>(rng() % (2 * q)) - static_cast<int64_t>(q);
    }
  }
  return int64_tensor(values, {t.n, static_cast<int64_t>(t.primes.size())});
}

std::vector<int64_t> column(const at::Tensor& x, int64_t l) {
  // Copies column l of the last axis, made contiguous first so the raw pointer walks it in order.
  at::Tensor c = x.select(-1, l).contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

uint64_t canonical(int64_t v, uint64_t q) {
  // C++ % truncates toward zero: -3 % 97 is -3, lifted to 94.
  const int64_t r = v % static_cast<int64_t>(q);
  return static_cast<uint64_t>(r < 0 ? r + static_cast<int64_t>(q) : r);
}


const uint64_t kTwoPow62 = uint64_t{1} << 62;

struct PrimeCase {
  const char* name;
  int64_t n;
  std::vector<uint64_t> limits;  // one prime below each limit
};

// Picks one prime per limit with q ≡ 1 (mod 2n), comparing each against those already chosen.
std::vector<uint64_t> primes_for(const PrimeCase& c) {
  std::vector<uint64_t> primes;
  for (uint64_t limit : c.limits) {
    uint64_t q = prime_below(limit, c.n);
    for (uint64_t p : primes) {
      if (p == q) q = prime_below(q, c.n);
    }
    primes.push_back(q);
  }
  return primes;
}

// Sizes 2 to 1024 with primes from below 2^31 up to near 2^62; the n64 case asks twice for a prime
// below the same limit.
const std::vector<PrimeCase> kPrimeCases = {
    {"n2_small", 2, {97}},
    {"n8_mixed", 8, {1u << 20, 1ull << 40}},
    {"n64_below_2to31_and_near_2to62", 64, {1ull << 31, kTwoPow62, kTwoPow62}},
    {"n256_near_2to62", 256, {kTwoPow62}},
    {"n1024_three_sizes", 1024, {1ull << 31, 1ull << 50, kTwoPow62}},
};

TEST(NttForward, MatchesDirectEvaluationInNaturalOrder) {
  std::mt19937_64 rng(11);
  for (const PrimeCase& c : kPrimeCases) {
    SCOPED_TRACE(c.name);
    const Tables t(c.n, primes_for(c));
    const at::Tensor x = random_residues(t, rng);
    // A clone is transformed so x keeps its inputs for the column-by-column comparison.
    const at::Tensor y = t.forward(x.clone());
    ASSERT_EQ(y.sizes(), x.sizes());
    for (size_t l = 0; l < t.primes.size(); ++l) {
      EXPECT_EQ(column(y, l), test_support::ntt_direct(column(x, l), t.roots[l], t.primes[l]))
          << "prime " << t.primes[l];
    }
  }
}

std::vector<int64_t> negacyclic_product(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                                        uint64_t q) {
  // c_k collects a_i · b_j over i + j ≡ k (mod n), and terms with i + j ≥ n enter negated since
  // x^n = -1: for n = 2, c_0 = a_0 b_0 - a_1 b_1.
  const size_t n = a.size();
  std::vector<uint64_t> c(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const uint64_t p = mul_mod(canonical(a[i], q), canonical(b[j], q), q);
      const size_t k = (i + j) % n;
      // p is below q, so c[k] + q - p stays below 2q, inside 64 bits for these primes.
      c[k] = i + j < n ? (c[k] + p) % q : (c[k] + q - p) % q;
    }
  }
  return std::vector<int64_t>(c.begin(), c.end());
}

TEST(NttInverse, OfPointwiseProductIsNegacyclicProduct) {
  std::mt19937_64 rng(12);
  for (const PrimeCase& c : kPrimeCases) {
    SCOPED_TRACE(c.name);
    const Tables t(c.n, primes_for(c));
    const at::Tensor a = random_residues(t, rng);
    const at::Tensor b = random_residues(t, rng);
    const at::Tensor fa = t.forward(a.clone());
    const at::Tensor fb = t.forward(b.clone());
    at::Tensor product = at::empty_like(fa);
    // Pointwise products one element at a time through item(), reduced with 128-bit arithmetic.
    for (int64_t k = 0; k < t.n; ++k) {
      for (size_t l = 0; l < t.primes.size(); ++l) {
        product[k][l] = static_cast<int64_t>(mul_mod(fa[k][l].item<int64_t>(),
                                                     fb[k][l].item<int64_t>(), t.primes[l]));
      }
    }
    const at::Tensor c_ntt = t.inverse(product);
    for (size_t l = 0; l < t.primes.size(); ++l) {
      // negacyclic_product returns values in [0, q), so the inverse must return canonical
      // residues.
      EXPECT_EQ(column(c_ntt, l), negacyclic_product(column(a, l), column(b, l), t.primes[l]));
    }
  }
}

TEST(NttInverse, UndoesForwardGivingCanonicalResidues) {
  std::mt19937_64 rng(13);
  for (const PrimeCase& c : kPrimeCases) {
    SCOPED_TRACE(c.name);
    const Tables t(c.n, primes_for(c));
    at::Tensor x = random_residues(t, rng);
    // The ends of the accepted range.
    for (size_t l = 0; l < t.primes.size(); ++l) {
      const int64_t q = static_cast<int64_t>(t.primes[l]);
      // -q and q - 1 are the ends of the input range; -q must come back as 0.
      x[0][l] = -q;
      x[1][l] = q - 1;
    }
    const at::Tensor back = t.inverse(t.forward(x.clone()));
    for (size_t l = 0; l < t.primes.size(); ++l) {
      std::vector<int64_t> expected;
      for (int64_t v : column(x, l)) expected.push_back(static_cast<int64_t>(canonical(v, t.primes[l])));
      EXPECT_EQ(column(back, l), expected);
    }
  }
}

// The butterflies exactly as written out, every step fully reduced in 128 bits.
std::vector<int64_t> plain_forward(std::vector<int64_t> a, const std::vector<int64_t>& w_row,
                                   const std::vector<int64_t>& perm, int64_t q) {
  const int64_t n = static_cast<int64_t>(a.size());
  // Lifts negatives once into [0, q).
  for (auto& v : a) v += v < 0 ? q : 0;
  int64_t t = n;
  // Stage m has m groups of 2t elements and group i uses w_row[m + i], so entries 1 to n - 1 are
  // read and entry 0 never.
  for (int64_t m = 1; m < n; m *= 2) {
    t /= 2;
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 2 * i * t; j < 2 * i * t + t; ++j) {
        const int64_t u = a[j];
        const int64_t v = static_cast<int64_t>(static_cast<__int128>(w_row[m + i]) * a[j + t] % q);
        // u and v are below q, so one conditional subtraction or addition keeps each result in [0,
        // q).
        a[j] = u + v - (u + v < q ? 0 : q);
        a[j + t] = u - v + (u - v < 0 ? q : 0);
      }
    }
  }
  std::vector<int64_t> out(n);
  // The forward gathers its output through perm after the butterflies.
  for (int64_t k = 0; k < n; ++k) out[k] = a[perm[k]];
  return out;
}

std::vector<int64_t> plain_inverse(const std::vector<int64_t>& input, const std::vector<int64_t>& w_row,
                                   const std::vector<int64_t>& perm, int64_t q, int64_t n_inv) {
  const int64_t n = static_cast<int64_t>(input.size());
  std::vector<int64_t> a(n);
  // The inverse gathers its input through perm first and lifts negatives, the reverse order of the
  // forward.
  for (int64_t k = 0; k < n; ++k) a[k] = input[perm[k]] + (input[perm[k]] < 0 ? q : 0);
  // t doubles and h halves each stage, with n/2 butterflies per stage: g = i / t picks the group
  // and j = g · t + i its upper element, so for t = 2, i = 0 to 3 gives j = 0, 1, 4, 5.
  for (int64_t t = 1, h = n / 2; h >= 1; t *= 2, h /= 2) {
    for (int64_t i = 0; i < n / 2; ++i) {
      const int64_t g = i / t;
      const int64_t j = g * t + i;
      const int64_t u = a[j], v = a[j + t];
      a[j] = u + v - (u + v < q ? 0 : q);
      const int64_t d = u - v + (u - v < 0 ? q : 0);
      // Only the difference is multiplied by the twiddle w_row[h + g].
      a[j + t] = static_cast<int64_t>(static_cast<__int128>(w_row[h + g]) * d % q);
    }
  }
  // The product with n_inv is signed and % truncates, so a negative n_inv such as -5 gives results
  // in (-q, 0].
  for (auto& v : a) v = static_cast<int64_t>(static_cast<__int128>(v) * n_inv % q);
  return a;
}

// Any table entries in [0, q) (not only powers of a root), at the edges of the
// lazy ranges: primes just below 2^62, twiddles 0, 1 and q - 1, inputs q - 1.
TEST(NttTables, AnyCanonicalTablesMatchPlainButterflies) {
  std::mt19937_64 rng(14);
  const int64_t n = 64;
  const std::vector<int64_t> qs = {static_cast<int64_t>(kTwoPow62 - 57), (int64_t{1} << 61) - 1,
                                   3, 65537};
  const int64_t count = static_cast<int64_t>(qs.size());
  std::vector<int64_t> perm(n), psi(count * n), psi_inv(count * n), x(n * count),
      n_inv = {qs[0] - 1, 0, 2, -5};  // the last outside [0, q): the signed product rule
  std::iota(perm.begin(), perm.end(), 0);
  // A random shuffle rather than a bit reversal, so the gather is checked with an arbitrary
  // permutation.
  std::shuffle(perm.begin(), perm.end(), rng);
  for (int64_t l = 0; l < count; ++l) {
    const int64_t q = qs[l];
    for (int64_t k = 0; k < n; ++k) {
      const int64_t pick = static_cast<int64_t>(rng() % 4);
      const int64_t random = static_cast<int64_t>(rng() % static_cast<uint64_t>(q));
      // One forward twiddle in four is q - 1, one in four is 0 or 1 (0 when k is a multiple of 3),
      // the rest random below q.
      psi[l * n + k] = pick == 0 ? q - 1 : pick == 1 ? (k % 3 == 0 ? 0 : 1) : random;
      psi_inv[l * n + k] = pick == 2 ? q - 1 : static_cast<int64_t>(rng() % static_cast<uint64_t>(q));
      const int64_t v = static_cast<int64_t>(rng() % (2 * static_cast<uint64_t>(q))) - q;
      // About one input in five is q - 1, the top of the canonical range; the others lie in [-q,
      // q).
      x[k * count + l] = rng() % 5 == 0 ? q - 1 : v;
    }
  }
  const at::Tensor perm_t = int64_tensor(perm, {n}), q_t = int64_tensor(qs, {count}),
                   psi_t = int64_tensor(psi, {count, n}), psi_inv_t = int64_tensor(psi_inv, {count, n}),
                   n_inv_t = int64_tensor(n_inv, {count}), x_t = int64_tensor(x, {n, count});
  // Each transform starts from its own clone of x_t.
  const at::Tensor forward = ntt_forward_tables(n, perm_t, q_t, psi_t, x_t.clone(), -2, true);
  const at::Tensor inverse = ntt_inverse_tables(n, perm_t, q_t, psi_inv_t, n_inv_t, x_t.clone(), -2);
  for (int64_t l = 0; l < count; ++l) {
    SCOPED_TRACE(qs[l]);
    const std::vector<int64_t> w(psi.begin() + l * n, psi.begin() + (l + 1) * n);
    const std::vector<int64_t> w_inv(psi_inv.begin() + l * n, psi_inv.begin() + (l + 1) * n);
    EXPECT_EQ(column(forward, l), plain_forward(column(x_t, l), w, perm, qs[l]));
    EXPECT_EQ(column(inverse, l), plain_inverse(column(x_t, l), w_inv, perm, qs[l], n_inv[l]));
  }
}

TEST(NttShapes, OneColumnSpreadsOverEveryPrime) {
  std::mt19937_64 rng(15);
  const Tables t(16, primes_for({"", 16, {1ull << 31, 1ull << 45, kTwoPow62}}));
  std::vector<int64_t> values(16);
  for (auto& v : values) v = static_cast<int64_t>(rng() % 1000) - 500;
  const at::Tensor x = int64_tensor(values, {16, 1});
  // x is [16, 1], not the [16, 3] result shape, so its one column is read for all three primes and
  // the result goes to a new tensor.
  const at::Tensor y = t.forward(x);
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{16, 3}));
  EXPECT_EQ(column(x, 0), values);  // not the working tensor: untouched
  for (int64_t l = 0; l < 3; ++l) {
    EXPECT_EQ(column(y, l), test_support::ntt_direct(values, t.roots[l], t.primes[l]));
  }
  const at::Tensor back = t.inverse(x);
  EXPECT_EQ(column(x, 0), values);
  ASSERT_EQ(back.sizes(), (std::vector<int64_t>{16, 3}));
}

TEST(NttShapes, FiveAxesOnAxisMinusFourTransformEachLine) {
  std::mt19937_64 rng(16);
  const Tables t(8, primes_for({"", 8, {1ull << 31, kTwoPow62}}));
  const int64_t a = 2, d = 3, e = 2, L = 2;
  std::vector<int64_t> values(a * 8 * d * e * L);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t q = t.primes[i % L];
    values[i] = static_cast<int64_t>(rng() % (2 * q)) - static_cast<int64_t>(q);
  }
  const at::Tensor x = int64_tensor(values, {a, 8, d, e, L});
  // On a 5-D tensor axis -4 and axis 1 name the same axis, so both calls must agree with the
  // line-by-line results.
  for (int axis : {-4, 1}) {
    const at::Tensor y = t.forward(x.clone(), axis);
    ASSERT_EQ(y.sizes(), x.sizes());
    const at::Tensor back = t.inverse(y.clone(), axis);
    for (int64_t i = 0; i < a; ++i) {
      for (int64_t j = 0; j < d; ++j) {
        for (int64_t k = 0; k < e; ++k) {
          // Fixing axes 0, 2 and 3 leaves one [8, L] line; each select after the first counts in
          // the already reduced tensor.
          const at::Tensor line = x.select(0, i).select(1, j).select(1, k);  // [8, L]
          const at::Tensor expected = t.forward(line.clone());
          EXPECT_TRUE(at::equal(y.select(0, i).select(1, j).select(1, k), expected));
          EXPECT_TRUE(at::equal(back.select(0, i).select(1, j).select(1, k),
                                t.inverse(expected.clone())));
        }
      }
    }
  }
}

TEST(NttShapes, ViewsAroundTheTransformAxis) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    int axis;
    std::vector<int64_t> view;
    int axis_after;
  };
  // The view is [product of axes before n, n, product of axes between n and the last, L] with n at
  // axis -3: [2, 4, 8, 5, 3] gives [8, 8, 5, 3] and [2, 8, 3, 5, 3] gives [2, 8, 15, 3]; when n is
  // already the last axis the shape stays.
  const std::vector<Case> cases = {
      {"n_L_axis_minus_2", {8, 3}, -2, {1, 8, 1, 3}, -3},
      {"five_axes_axis_minus_4", {2, 8, 3, 5, 3}, -4, {2, 8, 15, 3}, -3},
      {"five_axes_axis_minus_3", {2, 4, 8, 5, 3}, -3, {8, 8, 5, 3}, -3},
      {"non_negative_axis", {2, 8, 3}, 1, {2, 8, 1, 3}, -3},
      {"last_axis_stays_two_axes", {8, 3}, -1, {8, 3}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor x = at::zeros(c.sizes, at::kLong);
    auto [view, axis, out] = tensor_engine::reshape_for_transform_axis(x, c.axis, x.clone());
    EXPECT_EQ(view.sizes(), c.view);
    EXPECT_EQ(out.sizes(), c.view);
    EXPECT_EQ(axis, c.axis_after);
    // An undefined out tensor comes back undefined.
    EXPECT_FALSE(std::get<2>(tensor_engine::reshape_for_transform_axis(x, c.axis, at::Tensor()))
                     .defined());
  }
}

TEST(NttSmall, LengthOneAndTwo) {
  const int64_t q = 97;
  const at::Tensor q_t = int64_tensor({q}, {1});
  // n = 1: no butterflies; lift, gather, and (inverse) times n^-1.
  const at::Tensor one = int64_tensor({0}, {1});
  // With n = 1 the twiddle 5 plays no part: -3 lifts to 94, and the inverse gives 94 · 10 mod 97 =
  // 67.
  const at::Tensor tw1 = int64_tensor({5}, {1, 1});
  EXPECT_EQ(column(ntt_forward_tables(1, one, q_t, tw1, int64_tensor({-3}, {1, 1}), -2, true), 0),
            std::vector<int64_t>{94});
  EXPECT_EQ(column(ntt_inverse_tables(1, one, q_t, tw1, int64_tensor({10}, {1}),
                                      int64_tensor({-3}, {1, 1}), -2),
                   0),
            std::vector<int64_t>{940 % 97});

  // n = 2: a0 + w a1, a0 - w a1; inverse (a0 + a1) n^-1, w' (a0 - a1) n^-1.
  const int64_t w = 22, w_inv = 75, n_inv = 49;  // any residues will do
  // For n = 2 only column 1 of each table row is used, the twiddle of the single butterfly; column
  // 0 holds 0.
  const at::Tensor tw = int64_tensor({0, w}, {1, 2}), tw_inv = int64_tensor({0, w_inv}, {1, 2});
  const at::Tensor n_inv_t = int64_tensor({n_inv}, {1});
  const int64_t a0 = 40, a1 = -7;
  // The expected values use a1 lifted to 90: the forward gives 40 + 22 · 90 = 2020 ≡ 80 and 40 -
  // 1980 = -1940 ≡ 0 (mod 97).
  const int64_t a1c = a1 + q;
  // perm {-2, -1} must act like {0, 1}: negative entries count from the end.
  for (const std::vector<int64_t>& perm : {std::vector<int64_t>{0, 1}, {-2, -1}}) {
    const at::Tensor p = int64_tensor(perm, {2});
    const at::Tensor x = int64_tensor({a0, a1}, {2, 1});
    EXPECT_EQ(column(ntt_forward_tables(2, p, q_t, tw, x.clone(), -2, true), 0),
              (std::vector<int64_t>{(a0 + w * a1c) % q, ((a0 - w * a1c) % q + q) % q}));
    EXPECT_EQ(column(ntt_inverse_tables(2, p, q_t, tw_inv, n_inv_t, x.clone(), -2), 0),
              (std::vector<int64_t>{(a0 + a1c) % q * n_inv % q,
                                    ((a0 - a1c) % q + q) % q * w_inv % q * n_inv % q}));
  }
  // A swapping perm gathers the output (forward) and the input (inverse).
  const at::Tensor swap = int64_tensor({1, 0}, {2});
  const at::Tensor x = int64_tensor({a0, a1}, {2, 1});
  // Swapping exchanges the two forward outputs, and in the inverse exchanges a0 and a1 before the
  // butterfly, so the difference becomes a1c - a0.
  EXPECT_EQ(column(ntt_forward_tables(2, swap, q_t, tw, x.clone(), -2, true), 0),
            (std::vector<int64_t>{((a0 - w * a1c) % q + q) % q, (a0 + w * a1c) % q}));
  EXPECT_EQ(column(ntt_inverse_tables(2, swap, q_t, tw_inv, n_inv_t, x.clone(), -2), 0),
            (std::vector<int64_t>{(a0 + a1c) % q * n_inv % q,
                                  ((a1c - a0) % q + q) % q * w_inv % q * n_inv % q}));
}

TEST(NttInPlace, WorkingTensorIsTheCallersWhenItHasTheResultShape) {
  const Tables t(16, primes_for({"", 16, {1ull << 31, kTwoPow62}}));
  std::mt19937_64 rng(17);
  const at::Tensor x = random_residues(t, rng);
  const at::Tensor expected = t.forward(x.clone());

  at::Tensor kept = x.clone();
  // With inplace false the caller's tensor keeps its values.
  const at::Tensor y = t.forward(kept, -2, /*inplace=*/false);
  EXPECT_TRUE(at::equal(kept, x));
  EXPECT_TRUE(at::equal(y, expected));

  at::Tensor work = x.clone();
  const at::Tensor z = t.forward(work, -2, /*inplace=*/true);
  EXPECT_TRUE(at::equal(z, expected));
  // In place, the butterflies run in work, but the gathered result lands in another tensor.
  EXPECT_NE(z.data_ptr(), work.data_ptr());
  // The caller's tensor holds the butterfly output before the gather through
  // the bit-reversal perm: work[perm[k]] = z[k].
  EXPECT_TRUE(at::equal(work.index_select(0, t.perm), z));

  at::Tensor inv = z.clone();
  const at::Tensor back = t.inverse(inv);
  // The inverse writes into its input and returns it, and at::remainder gives the canonical
  // residues of x expected back.
  EXPECT_EQ(back.data_ptr(), inv.data_ptr());
  EXPECT_TRUE(at::equal(inv, at::remainder(x, t.q_list)));
}

TEST(NttInPlace, TransposedInputIsTransformedThroughItsStrides) {
  const Tables t(32, primes_for({"", 32, {1ull << 31, kTwoPow62}}));
  std::mt19937_64 rng(18);
  const at::Tensor x = random_residues(t, rng);
  const at::Tensor expected = t.forward(x.clone());
  at::Tensor transposed = x.t().contiguous().t();  // [n, L] with strides [1, n]
  const at::Tensor y = t.forward(transposed);
  EXPECT_TRUE(at::equal(y, expected));
  // The strided input received the butterfly output in place, so gathering it through perm gives
  // the transform.
  EXPECT_TRUE(at::equal(transposed.index_select(0, t.perm), expected));
  EXPECT_TRUE(at::equal(t.inverse(transposed.index_select(0, t.perm)), at::remainder(x, t.q_list)));
}

// Every refused input raises before a table is read or x is written.
TEST(NttRefusals, RaiseBeforeWriting) {
  const Tables t(8, primes_for({"", 8, {1ull << 31, kTwoPow62}}));
  // The second prime is 0, the one case refused with std::invalid_argument instead of c10::Error.
  const at::Tensor zero_prime = int64_tensor({static_cast<int64_t>(t.primes[0]), 0}, {2});
  struct Case {
    const char* name;
    int64_t n;
    at::Tensor perm, q_list, psi, n_inv;
    std::vector<int64_t> sizes;
    int axis;
    bool invalid_argument;
  };
  const at::Tensor perm = t.perm, q = t.q_list, psi = t.psi_arr, n_inv = t.n_inv_list;
  // Each row breaks one rule: axis length, an axis at the last position or past the end, n not a
  // power of two, table rows or columns, prime count against the last axis, perm length or
  // entries, element types, or the length of the n^-1 list.
  const std::vector<Case> cases = {
      {"axis_shorter_than_n", 8, perm, q, psi, n_inv, {4, 2}, -2, false},
      {"axis_minus_one", 8, perm, q, psi, n_inv, {8, 2}, -1, false},
      {"axis_out_of_range", 8, perm, q, psi, n_inv, {8, 2}, 2, false},
      {"n_not_power_of_two", 6, perm.narrow(0, 0, 6), q, psi, n_inv, {6, 2}, -2, false},
      {"too_few_table_rows", 8, perm, q, psi.narrow(0, 0, 1), n_inv, {8, 2}, -2, false},
      {"too_few_table_columns", 8, perm, q, psi.narrow(1, 0, 4), n_inv, {8, 2}, -2, false},
      {"prime_list_longer_than_last_axis", 8, perm, at::cat({q, q}), psi, n_inv, {8, 2}, -2, false},
      {"last_axis_neither_one_nor_L", 8, perm, q, psi, n_inv, {8, 3}, -2, false},
      {"perm_too_short", 8, perm.narrow(0, 0, 4), q, psi, n_inv, {8, 2}, -2, false},
      {"perm_entry_out_of_range", 8, at::full({8}, 8, at::kLong), q, psi, n_inv, {8, 2}, -2, false},
      {"float_table", 8, perm, q, psi.to(at::kDouble), n_inv, {8, 2}, -2, false},
      {"int32_primes", 8, perm, q.to(at::kInt), psi, n_inv, {8, 2}, -2, false},
      {"short_inverses_of_n", 8, perm, q, psi, n_inv.narrow(0, 0, 1), {8, 2}, -2, false},
      {"zero_prime", 8, perm, zero_prime, psi, n_inv, {8, 2}, -2, true},
  };
  for (const Case& c : cases) {
    for (bool inverse : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inverse ? " inverse" : " forward"));
      // The forward takes no n^-1 list, so that row applies only to the inverse.
      if (!inverse && std::string(c.name) == "short_inverses_of_n") continue;
      // Distinct values -1, -2, … fill x, so any write would show in the comparison below;
      // ones(c.sizes).numel() counts the elements.
      const at::Tensor original = at::arange(static_cast<int64_t>(1), 1 + at::ones(c.sizes).numel(),
                                             at::kLong).neg().reshape(c.sizes);
      at::Tensor x = original.clone();
      auto call = [&] {
        if (inverse) {
          ntt_inverse_tables(c.n, c.perm, c.q_list, c.psi, c.n_inv, x, c.axis);
        } else {
          ntt_forward_tables(c.n, c.perm, c.q_list, c.psi, x, c.axis, true);
        }
      };
      if (c.invalid_argument) {
        EXPECT_THROW(call(), std::invalid_argument);
      } else {
        EXPECT_THROW(call(), c10::Error);
      }
      // x must be unchanged after every refusal.
      EXPECT_TRUE(at::equal(x, original));
    }
  }
  // Empty residue tensors: an axis of size 0 before the last one, or no primes.
  for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{0, 8, 2}, {8, 0, 2}, {8, 0}}) {
    // A last axis of 0 means no primes, so an empty prime list and an n^-1 list of length 0 are
    // passed.
    const at::Tensor primes = sizes.back() == 0 ? at::empty({0}, at::kLong) : t.q_list;
    // {8, 0, 2} has n on axis 0, which is axis -3; the other shapes keep n on axis -2.
    const int axis = sizes.size() == 3 && sizes[0] == 8 ? -3 : -2;
    EXPECT_THROW(ntt_forward_tables(8, t.perm, primes, t.psi_arr, at::empty(sizes, at::kLong), axis, true),
                 c10::Error);
    EXPECT_THROW(ntt_inverse_tables(8, t.perm, primes, t.psi_inv_arr, t.n_inv_list.narrow(0, 0, primes.size(0)),
                                    at::empty(sizes, at::kLong), axis),
                 c10::Error);
  }
  // A float input and an expanded working tensor (elements sharing memory).
  EXPECT_THROW(t.forward(at::zeros({8, 2}, at::kFloat)), c10::Error);
  // expand from [1, 2] to [8, 2] gives stride 0 along the n axis, so all rows share memory.
  EXPECT_THROW(t.inverse(at::zeros({1, 2}, at::kLong).expand({8, 2})), c10::Error);
}

// Entries outside the accepted ranges give unspecified values but never trap:
// twiddles at or above q or negative, primes up to 2^63 - 1 or negative.
TEST(NttRefusals, OutOfRangeTablesAndPrimesDoNotTrap) {
  const int64_t n = 16;
  // Moduli INT64_MAX, 2^62, negatives and ±1 meet twiddles of INT64_MAX, -1 and INT64_MIN and
  // inputs of INT64_MIN; only the absence of an exception is checked.
  const std::vector<std::vector<int64_t>> prime_lists = {
      {std::numeric_limits<int64_t>::max(), 3}, {int64_t{1} << 62, -7}, {1, -1}};
  for (const auto& primes : prime_lists) {
    const at::Tensor q = int64_tensor(primes, {2});
    const at::Tensor tw = at::full({2, n}, std::numeric_limits<int64_t>::max(), at::kLong);
    tw[0][3] = -1;
    tw[1][5] = std::numeric_limits<int64_t>::min();
    const at::Tensor perm = at::arange(n, at::kLong);
    const at::Tensor x = at::full({n, 2}, std::numeric_limits<int64_t>::min(), at::kLong);
    EXPECT_NO_THROW(ntt_forward_tables(n, perm, q, tw, x.clone(), -2, true));
    EXPECT_NO_THROW(ntt_inverse_tables(n, perm, q, tw, at::full({2}, -1, at::kLong), x.clone(), -2));
  }
}

}  // namespace
