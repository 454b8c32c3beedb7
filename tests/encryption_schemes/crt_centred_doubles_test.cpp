// The fixed-width reconstruction of CKKS values against the big-integer way
// (ModState::crt_reconstruct, one BigInteger per value), bit for bit, over
// chains of one to nine primes, residues that are not canonical, terms that
// are not reduced, a modulus that is not the product of the primes, and the
// inputs that both refuse.
#include "encryption_schemes/crt_centred_doubles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_utils/big_integer.h"
#include "context_utils/context.h"
#include "support/context_builder.h"

namespace {

using context_utils::BigInteger;
using context_utils::Context;
using context_utils::ModState;
using encryption_schemes::crt_centred_doubles;
using encryption_schemes::crt_centred_doubles_reference;

ModState chain(int num_primes, std::vector<int> prime_bits) {
  test_support::ContextOptions options;
  options.n = 16;
  options.num_primes = num_primes;
  options.prime_bits = prime_bits;
  return Context(test_support::build_context_bytes(options)).init_state.mod_state;
}

std::vector<int64_t> primes_of(const ModState& m) {
  const at::Tensor q = m.active_q_list.contiguous();
  return std::vector<int64_t>(q.data_ptr<int64_t>(), q.data_ptr<int64_t>() + q.numel());
}

// Rows of residues: canonical ones, the extremes of each prime, and values
// far above the prime (up to 2^63 - 1).
at::Tensor residue_rows(const std::vector<int64_t>& primes, int64_t rows, uint64_t seed,
                        bool canonical) {
  std::mt19937_64 rng(seed);
  const int64_t width = static_cast<int64_t>(primes.size());
  at::Tensor out = at::empty({rows, width}, at::kLong);
  int64_t* data = out.data_ptr<int64_t>();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t l = 0; l < width; ++l) {
      const uint64_t q = static_cast<uint64_t>(primes[l]);
      int64_t v;
      switch (i % 4) {
        case 0: v = 0; break;
        case 1: v = static_cast<int64_t>(q - 1); break;
        default: v = static_cast<int64_t>(rng() % q);
      }
      if (!canonical && i % 3 == 2) v = static_cast<int64_t>(rng() >> 1);
      data[i * width + l] = v;
    }
  }
  return out;
}

void expect_same_bits(const at::Tensor& fast, const at::Tensor& reference, const std::string& what) {
  ASSERT_EQ(fast.sizes(), reference.sizes()) << what;
  ASSERT_EQ(fast.scalar_type(), at::kDouble) << what;
  const at::Tensor f = fast.contiguous();
  const at::Tensor r = reference.contiguous();
  const double* fp = f.data_ptr<double>();
  const double* rp = r.data_ptr<double>();
  for (int64_t i = 0; i < f.numel(); ++i) {
    ASSERT_EQ(std::memcmp(&fp[i], &rp[i], sizeof(double)), 0)
        << what << ", value " << i << ": " << fp[i] << " vs " << rp[i];
  }
}

TEST(CrtCentredDoubles, MatchesTheBigIntegerWayOverChainsOfEverySize) {
  struct Case {
    const char* name;
    int num_primes;
    std::vector<int> bits;
  };
  const std::vector<Case> cases = {
      {"one 31-bit prime", 1, {31}},
      {"one 62-bit prime", 1, {62}},
      {"60 and 31 bits", 2, {60, 31}},
      {"three of 60 bits", 3, {60, 60, 60}},
      {"five mixed", 5, {60, 50, 50, 40, 31}},
      {"eight of 62 bits", 8, {62, 62, 62, 62, 62, 62, 62, 62}},
      {"nine of 60 bits (nine limbs)", 9, {60, 60, 60, 60, 60, 60, 60, 60, 60}},
  };
  for (const Case& c : cases) {
    const ModState m = chain(c.num_primes, c.bits);
    for (bool canonical : {true, false}) {
      const at::Tensor rows = residue_rows(primes_of(m), 64, c.num_primes, canonical);
      expect_same_bits(crt_centred_doubles(m, rows), crt_centred_doubles_reference(m, rows),
                       std::string(c.name) + (canonical ? "" : ", unreduced residues"));
    }
  }
}

// The values are sum r_j T_j mod Q for whatever the state holds: terms
// beyond Q or negative, a modulus that is not the product, fewer terms than
// residues, no terms, negative residues.
TEST(CrtCentredDoubles, FollowsTheStateAsItIs) {
  const ModState base = chain(3, {60, 50, 40});
  const std::vector<int64_t> primes = primes_of(base);
  const at::Tensor rows = residue_rows(primes, 40, 5, true);
  const BigInteger& q = base.active_q;
  struct Case {
    const char* name;
    ModState state;
    at::Tensor rows;
  };
  std::vector<Case> cases;
  {
    ModState m = base;
    m.active_reconstruction_terms[0] =
        BigInteger::add_signed(m.active_reconstruction_terms[0], false,
                               BigInteger::multiply(q, BigInteger::from_int(5)), false);
    m.active_reconstruction_terms[1] =
        BigInteger::add_signed(m.active_reconstruction_terms[1], false, q, true);
    cases.push_back({"terms beyond Q and negative", m, rows});
  }
  {
    ModState m = base;
    m.active_q = BigInteger::add_signed(q, false, BigInteger::from_int(12345), false);
    cases.push_back({"Q above the product", m, rows});
  }
  {
    ModState m = base;
    m.active_q = BigInteger::parse("340282366920938463463374607431768211457");  // 2^128 + 1
    cases.push_back({"Q of three limbs, not the product", m, rows});
  }
  {
    ModState m = base;
    m.active_reconstruction_terms.pop_back();
    cases.push_back({"fewer terms than residues", m, rows});
  }
  {
    ModState m = base;
    m.active_reconstruction_terms.clear();
    cases.push_back({"no terms", m, rows});
  }
  {
    // Quotients of S by Q beyond 2^64: three residues near 2^63 times terms
    // just below Q.
    ModState m = base;
    for (int64_t j = 0; j < 3; ++j) {
      m.active_reconstruction_terms[j] =
          BigInteger::add_signed(q, false, BigInteger::from_int(j + 1), true);  // Q - 1 - j
    }
    at::Tensor large = at::full({6, 3}, INT64_MAX, at::kLong);
    large.index_put_({1, 0}, 0);
    large.index_put_({2, 1}, int64_t{1} << 62);
    large.index_put_({3}, INT64_MAX - 1);
    large.index_put_({4, 2}, 12345);
    cases.push_back({"quotients beyond 2^64", m, large});
  }
  cases.push_back({"negative residues", base, rows - 7});
  cases.push_back({"leading axes", base, rows.reshape({2, 4, 5, 3})});
  for (const Case& c : cases) {
    expect_same_bits(crt_centred_doubles(c.state, c.rows),
                     crt_centred_doubles_reference(c.state, c.rows), c.name);
  }
}

TEST(CrtCentredDoubles, RefusesWhatTheReconstructionRefuses) {
  const ModState base = chain(2, {60, 31});
  const at::Tensor rows = residue_rows(primes_of(base), 4, 1, true);
  for (const char* q : {"0", "-15"}) {
    ModState m = base;
    m.active_q = BigInteger::parse(q);
    EXPECT_THROW(crt_centred_doubles(m, rows), std::invalid_argument) << q;
  }
  EXPECT_THROW(crt_centred_doubles(base, rows.slice(1, 0, 1)), c10::Error);
  // No rows: nothing to divide, nothing refused.
  EXPECT_EQ(crt_centred_doubles(base, rows.slice(0, 0, 0)).numel(), 0);
}

}  // namespace
