// The deterministic test context builder: every table it writes is checked
// here against modular arithmetic done in the test itself (its own primality
// test, powers, bit reversal and decimal remainders), not by the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/context_builder.h"

namespace {

using test_support::ContextOptions;
using u64 = uint64_t;
using u128 = unsigned __int128;

// ---- independent arithmetic ----

u64 mul_mod(u64 a, u64 b, u64 q) { return static_cast<u64>(static_cast<u128>(a) * b % q); }

// Left-to-right square-and-multiply.
u64 pow_mod(u64 base, u64 exponent, u64 q) {
  // `1 % q` makes q = 1 give 0. All 64 bits are scanned, and the leading zero bits only square 1.
  u64 result = 1 % q;
  for (int bit = 63; bit >= 0; --bit) {
    result = mul_mod(result, result, q);
    if ((exponent >> bit) & 1) result = mul_mod(result, base % q, q);
  }
  return result;
}

// Miller-Rabin with the seven witnesses known to decide every 64-bit number.
bool is_prime(u64 n) {
  // Trial division by 2, 3, 5 and 7 settles those primes and their multiples. After it, n is odd
  // and above 7.
  if (n < 2) return false;
  for (u64 p : {2ull, 3ull, 5ull, 7ull}) {
    if (n % p == 0) return n == p;
  }
  // This writes n - 1 = d * 2^s with d odd.
  u64 d = n - 1;
  int s = 0;
  for (; d % 2 == 0; d /= 2) ++s;
  for (u64 witness : {2ull, 325ull, 9375ull, 28178ull, 450775ull, 9780504ull, 1795265022ull}) {
    const u64 a = witness % n;
    // A witness that is a multiple of n says nothing, so it is skipped.
    if (a == 0) continue;
    u64 x = pow_mod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool passes = false;
    // Squares up to s - 1 more times looking for n - 1. If n - 1 never appears, n is composite.
    for (int i = 1; i < s && !passes; ++i) {
      x = mul_mod(x, x, n);
      passes = x == n - 1;
    }
    if (!passes) return false;
  }
  return true;
}

// The low `bits` bits of k in reverse order, one bit at a time.
int64_t bit_reverse(int64_t k, int bits) {
  int64_t reversed = 0;
  // For example, k = 1 with bits = 3 gives 4.
  for (int i = 0; i < bits; ++i) reversed |= ((k >> i) & 1) << (bits - 1 - i);
  return reversed;
}

// Returns the smallest bits with 2^bits >= n, which is exact for powers of two. n = 1 gives 0.
int log2_of(int n) {
  int bits = 0;
  while ((int64_t{1} << bits) < n) ++bits;
  return bits;
}

// A decimal text reduced modulo q, one digit at a time.
u64 decimal_mod(const std::string& text, u64 q) {
  // Empty text, signs and any other non-digit are refused.
  if (text.empty()) throw std::runtime_error("empty decimal text");
  u64 remainder = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::runtime_error("not a decimal text: " + text);
    // The remainder is below q < 2^64, so remainder * 10 + 9 fits in 128 bits.
    remainder = static_cast<u64>((static_cast<u128>(remainder) * 10 + (c - '0')) % q);
  }
  return remainder;
}

// a < b for decimal texts without leading zeros.
bool decimal_less(const std::string& a, const std::string& b) {
  // Texts of equal length without leading zeros compare numerically exactly as they compare as
  // strings.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct Int64Tensor {
  std::vector<int64_t> sizes;
  std::vector<int64_t> values;
};

// Reads a contiguous int64 holder byte by byte; anything else is an error.
Int64Tensor read_int64(const morvane_proto::TensorHolder& holder) {
  if (holder.dtype() != morvane_proto::INT64) throw std::runtime_error("not an INT64 holder");
  Int64Tensor tensor{{holder.sizes().begin(), holder.sizes().end()}, {}};
  if (holder.strides_size() != holder.sizes_size()) throw std::runtime_error("stride count");
  int64_t expected_stride = 1, count = 1;
  // Strides are checked from the last axis inward. An axis of size 0 skips the check and counts as
  // 1 in the running stride, while the element count may become zero.
  for (int i = holder.sizes_size() - 1; i >= 0; --i) {
    if (holder.sizes(i) > 0 && holder.strides(i) != expected_stride) {
      throw std::runtime_error("strides are not row-major");
    }
    expected_stride *= holder.sizes(i) > 0 ? holder.sizes(i) : 1;
    count *= holder.sizes(i);
  }
  const std::string& data = holder.data();
  if (static_cast<int64_t>(data.size()) != 8 * count) throw std::runtime_error("data length");
  for (int64_t i = 0; i < count; ++i) {
    u64 bits = 0;
    // Byte 7 of each 8-byte value is the most significant. For example, bytes 08 07 06 05 04 03 02
    // 01 read as 0x0102030405060708.
    for (int byte = 7; byte >= 0; --byte) bits = (bits << 8) | static_cast<unsigned char>(data[8 * i + byte]);
    tensor.values.push_back(static_cast<int64_t>(bits));
  }
  return tensor;
}

std::vector<int64_t> range(int64_t count) {
  std::vector<int64_t> values;
  for (int64_t i = 0; i < count; ++i) values.push_back(i);
  return values;
}

std::vector<int> bits_of(const ContextOptions& options) {
  // Empty prime_bits fall back to the builder's default sizes for num_primes.
  return options.prime_bits.empty() ? test_support::default_prime_bits(options.num_primes)
                                    : options.prime_bits;
}

// The mod_state rules every chain follows: L primes, Q their product, the CRT
// terms with T_j = delta_ij modulo q_i and 0 <= T_j < Q, gadget rows and
// columns 0 .. L-1.
void check_mod_state(const morvane_proto::ModState& state, const std::vector<int64_t>& primes) {
  const int64_t count = static_cast<int64_t>(primes.size());
  EXPECT_EQ(state.active_len_q_list(), count);
  const Int64Tensor list = read_int64(state.active_q_list());
  EXPECT_EQ(list.sizes, std::vector<int64_t>{count});
  EXPECT_EQ(list.values, primes);
  EXPECT_EQ(read_int64(state.active_rows()).values, range(count));
  EXPECT_EQ(read_int64(state.active_cols()).values, range(count));

  // Q is held as decimal text.
  const std::string& q_text = state.active_q().data();
  for (int64_t q : primes) EXPECT_EQ(decimal_mod(q_text, q), 0u) << "Q mod " << q;
  // Q is the product itself, not a multiple of it: compare a few remainders.
  for (u64 m : {1000000007ull, 998244353ull, 2305843009213693951ull}) {
    // Q's remainder modulo each modulus m must equal the product of the primes modulo m.
    u64 product = 1;
    for (int64_t q : primes) product = mul_mod(product, static_cast<u64>(q), m);
    EXPECT_EQ(decimal_mod(q_text, m), product) << "Q mod " << m;
  }

  ASSERT_EQ(state.active_reconstruction_terms_size(), count);
  for (int64_t j = 0; j < count; ++j) {
    const std::string& term = state.active_reconstruction_terms(j).data();
    // Each T_j must be below Q.
    EXPECT_TRUE(decimal_less(term, q_text)) << "T_" << j << " = " << term;
    for (int64_t i = 0; i < count; ++i) {
      // Each T_j must be 1 modulo q_j and 0 modulo every other prime.
      EXPECT_EQ(decimal_mod(term, primes[i]), i == j ? 1u : 0u) << "T_" << j << " mod q_" << i;
    }
  }
}

// Root tables of a chain: psi = psi[l][n/2] (brv(n/2) = 1) is a primitive
// 2n-th root, psi[l][k] = psi^brv(k), psi_inv[l][k] its inverse, n_inv[l] = 1/n.
void check_crt_state(const morvane_proto::CrtState& state, const std::vector<int64_t>& primes,
                     int n) {
  check_mod_state(state.mod_state(), primes);
  const int64_t count = static_cast<int64_t>(primes.size());
  const Int64Tensor psi = read_int64(state.active_psi_arr());
  const Int64Tensor psi_inv = read_int64(state.active_psi_inv_arr());
  const Int64Tensor n_inv = read_int64(state.active_n_inv_list());
  ASSERT_EQ(psi.sizes, (std::vector<int64_t>{count, n}));
  ASSERT_EQ(psi_inv.sizes, (std::vector<int64_t>{count, n}));
  ASSERT_EQ(n_inv.sizes, std::vector<int64_t>{count});
  const int bits = log2_of(n);
  for (int64_t l = 0; l < count; ++l) {
    const u64 q = static_cast<u64>(primes[l]);
    // psi[l][n/2] is psi itself, since brv(n/2) = 1. psi^n = -1 rules out every order dividing n,
    // so with 2n a power of two the order is exactly 2n.
    const u64 root = static_cast<u64>(psi.values[l * n + n / 2]);
    EXPECT_EQ(pow_mod(root, static_cast<u64>(n), q), q - 1) << "psi^n modulo " << q;
    // n * n_inv must be 1 modulo q, with n_inv kept canonical below q.
    EXPECT_EQ(mul_mod(static_cast<u64>(n), static_cast<u64>(n_inv.values[l]), q), 1u);
    EXPECT_LT(static_cast<u64>(n_inv.values[l]), q);
    for (int64_t k = 0; k < n; ++k) {
      const u64 forward = static_cast<u64>(psi.values[l * n + k]);
      const u64 inverse = static_cast<u64>(psi_inv.values[l * n + k]);
      // Entry k must equal psi raised to bit_reverse(k).
      ASSERT_EQ(forward, pow_mod(root, static_cast<u64>(bit_reverse(k, bits)), q))
          << "psi[" << l << "][" << k << "]";
      ASSERT_LT(inverse, q);
      ASSERT_EQ(mul_mod(forward, inverse, q), 1u) << "psi_inv[" << l << "][" << k << "]";
    }
  }
}

void check_crt_params(const morvane_proto::CrtParams& params, int n) {
  // m is the cyclotomic index 2n.
  EXPECT_EQ(params.m(), 2 * n);
  EXPECT_EQ(params.n(), n);
  EXPECT_EQ(params.logn(), log2_of(n));
  const Int64Tensor perm = read_int64(params.perm());
  ASSERT_EQ(perm.sizes, std::vector<int64_t>{n});
  for (int64_t k = 0; k < n; ++k) {
    // perm is the bit-reversal permutation, so applying it twice gives the identity.
    ASSERT_EQ(perm.values[k], bit_reverse(k, log2_of(n))) << "perm[" << k << "]";
    ASSERT_EQ(perm.values[perm.values[k]], k) << "perm is its own inverse at " << k;
  }
  read_int64(params.perm_pairs());  // present and well formed
}

// ---- the cases ----

struct Case {
  const char* name;
  ContextOptions options;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ContextOptions rbgv(ContextOptions options) {
  // Switches the options to the non-CKKS scheme.
  options.is_ckks = false;
  return options;
}

const std::vector<Case>& cases() {
  // The case list is built once and shared by the parameterised suite and the whole-builder tests.
  // It includes n = 2 with one prime, primes of 62 bits, and no permutation rows.
  static const std::vector<Case> all = [] {
    std::vector<Case> list;
    list.push_back({"CkksDefaults", {}});
    list.push_back({"RbgvDefaults", rbgv({})});
    ContextOptions smallest;
    smallest.n = 2;
    smallest.num_primes = 1;
    list.push_back({"RbgvSmallestRingOnePrime", rbgv(smallest)});
    ContextOptions three;
    three.n = 1024;
    three.num_primes = 3;
    three.perm_rows = 6;
    three.g_exp = 4;
    three.g_base_bits = 15;
    list.push_back({"CkksThreePrimesWiderGadget", three});
    ContextOptions five;
    five.n = 8192;
    five.num_primes = 5;
    list.push_back({"RbgvFivePrimesN8192", rbgv(five)});
    ContextOptions near_limit;
    near_limit.num_primes = 3;
    near_limit.prime_bits = {62, 62, 61};
    list.push_back({"CkksPrimesNear2To62", near_limit});
    ContextOptions other_t;
    other_t.n = 2048;
    other_t.err_std = 3;
    other_t.prime_bits = {20, 40};
    other_t.t = 12289;
    other_t.perm_rows = 0;
    other_t.g_exp = 1;
    list.push_back({"RbgvNoisyOtherPlaintextModulusNoPermutations", rbgv(other_t)});
    return list;
  }();
  return all;
}

class ContextBuilderTables : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    options_ = GetParam().options;
    context_ = test_support::build_context(options_);
    // The primes are read back from the built context rather than recomputed.
    primes_ = read_int64(context_.init_state().mod_state().active_q_list()).values;
  }
  ContextOptions options_;
  morvane_proto::Context context_;
  std::vector<int64_t> primes_;
};

TEST_P(ContextBuilderTables, PrimesAreTheLargestUnusedPrimesOneModTwoNOfEachSize) {
  const std::vector<int> bits = bits_of(options_);
  ASSERT_EQ(primes_.size(), bits.size());
  // Candidates for a prime q step by 2n because q must be 1 modulo 2n.
  const int64_t step = 2 * int64_t{options_.n};
  std::set<int64_t> seen;
  for (size_t l = 0; l < primes_.size(); ++l) {
    const int64_t q = primes_[l];
    EXPECT_TRUE(is_prime(static_cast<u64>(q))) << q;
    EXPECT_EQ(q % step, 1) << q;
    EXPECT_LT(q, int64_t{1} << 62);
    EXPECT_LT(q, int64_t{1} << bits[l]);
    EXPECT_TRUE(seen.insert(q).second) << "repeated prime " << q;
    // No larger candidate of this size is a prime still free at this point.
    for (int64_t c = q + step; c < (int64_t{1} << bits[l]); c += step) {
      EXPECT_TRUE(!is_prime(static_cast<u64>(c)) || std::count(primes_.begin(), primes_.begin() + l, c))
          << "prime " << c << " skipped";
    }
  }
}

TEST_P(ContextBuilderTables, InitialStateChainsAndRootTables) {
  check_mod_state(context_.init_state().mod_state(), primes_);
  check_crt_state(context_.init_state().crt_state(), primes_, options_.n);
}

TEST_P(ContextBuilderTables, TransformParametersUseBitReversal) {
  check_crt_params(context_.params().crt_params(), options_.n);
  check_crt_params(context_.params().pt_pack_params(), options_.n);
}

TEST_P(ContextBuilderTables, PlaintextModulusAndPackingTables) {
  const morvane_proto::Params& params = context_.params();
  const int64_t t = options_.t;
  // t must be prime, 1 modulo 2n, below 2^31 and no larger than any chain prime. Its own chain is
  // the single prime t.
  EXPECT_TRUE(is_prime(static_cast<u64>(t)));
  EXPECT_EQ(t % (2 * int64_t{options_.n}), 1);
  EXPECT_LT(t, int64_t{1} << 31);
  for (int64_t q : primes_) EXPECT_LE(t, q);
  check_mod_state(params.pt_mod_state(), {t});
  check_crt_state(params.pt_pack_state(), {t}, options_.n);
}

TEST_P(ContextBuilderTables, GadgetVectorAndDigitCounts) {
  const morvane_proto::Params& params = context_.params();
  const int64_t count = static_cast<int64_t>(primes_.size());
  const int64_t g = options_.g_exp;
  EXPECT_EQ(params.g_params().g_exp(), g);
  EXPECT_EQ(params.pt_g_params().g_exp(), g);
  EXPECT_EQ(params.g_params().g_base_bits(), options_.g_base_bits);
  const Int64Tensor g_vec = read_int64(params.g_params().g_vec());
  // The gadget vector has shape (digits, L, L) in row-major order.
  ASSERT_EQ(g_vec.sizes, (std::vector<int64_t>{g, count, count}));
  for (int64_t d = 0; d < g; ++d) {
    for (int64_t r = 0; r < count; ++r) {
      for (int64_t c = 0; c < count; ++c) {
        const u64 q = static_cast<u64>(primes_[c]);
        const u64 expected =
            r == c ? pow_mod(2, static_cast<u64>(options_.g_base_bits * d), q) : 0;
        EXPECT_EQ(g_vec.values[(d * count + r) * count + c], static_cast<int64_t>(expected))
            << "g_vec[" << d << "][" << r << "][" << c << "]";
      }
    }
  }
  read_int64(params.pt_g_params().g_vec());  // present and well formed
}

TEST_P(ContextBuilderTables, BasePermutationsAreSlotAutomorphisms) {
  // Row 0 uses Galois element 2n - 1, which is -1 modulo 2n, and row r >= 1 uses 5^(2^(r-1))
  // modulo 2n. For n = 8, row 1 uses 5 and row 2 uses 25 mod 16 = 9.
  const int64_t n = options_.n, rows = options_.perm_rows;
  const Int64Tensor idxs = read_int64(context_.params().perms_base_crt().new_idxs());
  ASSERT_EQ(idxs.sizes, (std::vector<int64_t>{rows, n}));
  u64 expected_g = 2 * n - 1;  // row 0: conjugation
  for (int64_t r = 0; r < rows; ++r) {
    if (r >= 1) expected_g = pow_mod(5, u64{1} << (r - 1), 2 * n);
    const int64_t* row = idxs.values.data() + r * n;
    // n distinct values with minimum 0 and maximum n - 1 make the row a permutation of 0 to n - 1.
    std::set<int64_t> targets(row, row + n);
    EXPECT_EQ(targets.size(), static_cast<size_t>(n)) << "row " << r << " repeats an index";
    EXPECT_EQ(*targets.begin(), 0);
    EXPECT_EQ(*targets.rbegin(), n - 1);
    for (int64_t k = 0; k < n; ++k) {
      // Slot k sits at odd exponent 2k + 1. Its image g(2k + 1) mod 2n must be the odd exponent of
      // the slot it moves to.
      const int64_t image = static_cast<int64_t>(expected_g * (2 * k + 1) % (2 * n));
      ASSERT_EQ(2 * row[k] + 1, image) << "row " << r << ", slot " << k;
    }
    if (r == 0) {
      // For g = 2n - 1 and k = 0, the image is 2n - 1, so slot 0 goes to slot n - 1.
      EXPECT_EQ(row[0], n - 1);  // conjugation reverses the slots
    }
  }
}

TEST_P(ContextBuilderTables, ScalarsAndCarriedFields) {
  const morvane_proto::Params& params = context_.params();
  EXPECT_EQ(context_.is_ckks(), options_.is_ckks);
  EXPECT_EQ(params.n(), options_.n);
  EXPECT_EQ(params.logn(), log2_of(options_.n));
  EXPECT_EQ(params.err_std(), options_.err_std);
  EXPECT_EQ(params.pt_scale(), options_.pt_scale);
  const Int64Tensor n_range = read_int64(params.n_range());
  EXPECT_EQ(n_range.sizes, std::vector<int64_t>{options_.n});
  // n_range must hold 0 to n - 1 in order.
  EXPECT_EQ(n_range.values, range(options_.n));
  EXPECT_TRUE(params.has_xi());
}

INSTANTIATE_TEST_SUITE_P(Cases, ContextBuilderTables, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// ---- the builder as a whole ----

TEST(ContextBuilder, SameOptionsGiveTheSameBytes) {
  // Two builds with the same options must give identical bytes, and those bytes must match the
  // serialized message.
  for (const Case& c : cases()) {
    const std::string first = test_support::build_context_bytes(c.options);
    EXPECT_EQ(first, test_support::build_context_bytes(c.options)) << c.name;
    EXPECT_EQ(first, test_support::build_context(c.options).SerializeAsString()) << c.name;
  }
}

TEST(ContextBuilder, DefaultContextsHavePrimesOnBothSidesOf2To31) {
  // For 2 to 5 primes in both schemes, the default sizes must place at least one prime below 2^31
  // and one at or above it.
  for (bool is_ckks : {true, false}) {
    for (int count = 2; count <= 5; ++count) {
      ContextOptions options;
      options.is_ckks = is_ckks;
      options.num_primes = count;
      const auto context = test_support::build_context(options);
      const auto primes = read_int64(context.init_state().mod_state().active_q_list()).values;
      int small = 0, large = 0;
      for (int64_t q : primes) (q < (int64_t{1} << 31) ? small : large) += 1;
      EXPECT_GE(small, 1) << count << " primes";
      EXPECT_GE(large, 1) << count << " primes";
    }
  }
}

TEST(ContextBuilder, RefusesOptionsThatMakeNoValidContext) {
  struct Bad {
    const char* name;
    ContextOptions options;
  };
  std::vector<Bad> bad;
  // Each bad case starts from the defaults and changes a single field.
  auto add = [&bad](const char* name, auto change) {
    ContextOptions options;
    change(options);
    bad.push_back({name, options});
  };
  add("n zero", [](ContextOptions& o) { o.n = 0; });
  add("n one", [](ContextOptions& o) { o.n = 1; });
  add("n not a power of two", [](ContextOptions& o) { o.n = 12; });
  add("no primes", [](ContextOptions& o) { o.num_primes = 0; });
  add("sizes for fewer primes", [](ContextOptions& o) { o.prime_bits = {60}; });
  // 63 bits exceeds the 2^62 bound on primes.
  add("prime of 63 bits", [](ContextOptions& o) { o.prime_bits = {63, 31}; });
  add("no prime 1 mod 2n that small", [](ContextOptions& o) { o.prime_bits = {60, 5}; });
  add("sizes run out of primes", [](ContextOptions& o) {
    o.n = 8;
    o.t = 17;
    o.num_primes = 3;
    o.prime_bits = {5, 5, 5};  // only 17 is below 32 and 1 mod 16
  });
  // 65535 is divisible by 5.
  add("t not prime", [](ContextOptions& o) { o.t = 65535; });
  add("t not 1 mod 2n", [](ContextOptions& o) {
    o.n = 32;
    o.t = 97;  // prime, but 96 is not a multiple of 64
  });
  // 2147483713 is above 2^31 = 2147483648.
  add("t of 31 bits", [](ContextOptions& o) { o.t = 2147483713; });
  // Every 16-bit prime is below the default t = 65537, and t must not exceed any prime.
  add("t above a prime", [](ContextOptions& o) { o.prime_bits = {60, 16}; });
  add("negative err_std", [](ContextOptions& o) { o.err_std = -1; });
  add("no gadget digit", [](ContextOptions& o) { o.g_exp = 0; });
  add("negative perm rows", [](ContextOptions& o) { o.perm_rows = -1; });
  for (const Bad& b : bad) {
    EXPECT_THROW(test_support::build_context(b.options), std::invalid_argument) << b.name;
  }
}

TEST(ContextBuilder, Int64HolderIsLittleEndianRowMajor) {
  // Six values with sizes {2, 3} must give row-major strides {3, 1} and 48 little-endian bytes.
  // For example, -2 encodes as fe followed by seven ff bytes.
  const auto holder = test_support::int64_holder({1, -2, 0x0102030405060708, 0, 0, 0}, {2, 3});
  EXPECT_EQ(holder.dtype(), morvane_proto::INT64);
  EXPECT_EQ(std::vector<int64_t>(holder.sizes().begin(), holder.sizes().end()),
            (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(std::vector<int64_t>(holder.strides().begin(), holder.strides().end()),
            (std::vector<int64_t>{3, 1}));
  const std::string& data = holder.data();
  ASSERT_EQ(data.size(), 48u);
  EXPECT_EQ(data.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(data.substr(8, 8), std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8));
  EXPECT_EQ(data.substr(16, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // Two values cannot fill a size of 3, so the holder is refused.
  EXPECT_THROW(test_support::int64_holder({1, 2}, {3}), std::invalid_argument);
}

}  // namespace
