// BigInteger against independent oracles: 128-bit machine integers for values
// of up to two limbs, residues modulo word-sized primes and the identities of
// division for longer values, and decimal texts worked out by hand.
#include "context_utils/big_integer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using context_utils::BigInteger;
using u128 = unsigned __int128;
using i128 = __int128;

// Builds a value by writing its limbs and flag directly, with no normalisation, so tests can set
// up exact layouts such as a zero carrying the negative flag. Limbs run least significant first:
// {0, 1} is 2^64.
BigInteger make(bool negative, std::vector<uint64_t> limbs) {
  BigInteger v;
  v.limbs = std::move(limbs);
  v.negative = negative;
  return v;
}

// A value of up to two limbs built straight from its magnitude.
BigInteger from_u128(u128 magnitude, bool negative = false) {
  std::vector<uint64_t> limbs;
  // A zero magnitude gives no limbs at all, and the high limb is pushed only when nonzero, so the
  // result never has a zero top limb. For 2^64 the low limb 0 is still pushed because the whole
  // magnitude is nonzero, giving {0, 1}.
  if (magnitude != 0) limbs.push_back(static_cast<uint64_t>(magnitude));
  if ((magnitude >> 64) != 0) limbs.push_back(static_cast<uint64_t>(magnitude >> 64));
  return make(negative, limbs);
}

BigInteger from_i128(i128 v) {
  // Negating in unsigned arithmetic keeps the most negative i128 well defined: its magnitude comes
  // out as 2^127.
  const u128 magnitude = v < 0 ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v);
  return from_u128(magnitude, v < 0);
}

// Checks that v holds exactly the value `expected` (a zero of either flag for 0).
void expect_value(const BigInteger& v, i128 expected) {
  // ASSERT returns from this helper only, so a value wider than two limbs fails without the rest
  // of the checks running.
  ASSERT_LE(v.limbs.size(), 2u);
  if (!v.limbs.empty()) {
    // Values are expected in canonical form, with the most significant stored limb nonzero.
    EXPECT_NE(v.limbs.back(), 0u) << "zero top limb";
  }
  u128 magnitude = 0;
  if (v.limbs.size() > 0) magnitude = v.limbs[0];
  if (v.limbs.size() > 1) magnitude |= static_cast<u128>(v.limbs[1]) << 64;
  const u128 expected_magnitude =
      expected < 0 ? u128{0} - static_cast<u128>(expected) : static_cast<u128>(expected);
  EXPECT_TRUE(magnitude == expected_magnitude);
  // The flag is checked only for nonzero values, since a zero result may carry either flag.
  if (expected != 0) {
    EXPECT_EQ(v.negative, expected < 0);
  }
}

// Digits come out least significant first and are then reversed: 120 gives "021" and then "120".
std::string decimal(u128 v) {
  if (v == 0) return "0";
  std::string reversed;
  for (; v != 0; v /= 10) reversed.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
  return std::string(reversed.rbegin(), reversed.rend());
}

// x mod p in [0, p), read from the limbs by Horner's rule.
uint64_t residue(const BigInteger& x, uint64_t p) {
  u128 r = 0;
  // Horner's rule from the most significant limb. Because r < p < 2^64, (r << 64) | limb always
  // fits in 128 bits; for limbs {5, 1} the loop computes 1 and then (2^64 + 5) mod p.
  for (size_t i = x.limbs.size(); i-- > 0;) r = ((r << 64) | x.limbs[i]) % p;
  const uint64_t value = static_cast<uint64_t>(r);
  // A negative value maps to p - value so that every residue lies in [0, p), while a zero residue
  // stays 0 whatever the flag.
  return (BigInteger::is_negative(x) && value != 0) ? p - value : value;
}

// Three moduli below 2^64. Products are checked modulo each of them as an oracle that does not
// share the code under test, and the product of two residues always fits in 128 bits.
const std::vector<uint64_t> kPrimes = {0x1fffffffffffffffULL /* 2^61 - 1 */,
                                       0xffffffff00000001ULL /* 2^64 - 2^32 + 1 */,
                                       1000000007ULL};

// Limbs that favour the boundaries of word arithmetic.
uint64_t edge_limb(std::mt19937_64& rng) {
  // Five of the eight branches return a fixed boundary value; the other three fall through to a
  // full random word.
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return 1;
    case 2: return UINT64_MAX;
    case 3: return uint64_t{1} << 63;
    case 4: return (uint64_t{1} << 63) - 1;
    default: return rng();
  }
}

BigInteger random_value(std::mt19937_64& rng, size_t words, bool allow_negative = true) {
  BigInteger v;
  for (size_t i = 0; i < words; ++i) v.limbs.push_back(edge_limb(rng));
  // The top limb is redrawn from [1, UINT64_MAX] when it is zero, so the value has exactly `words`
  // limbs and is never zero. Zero words gives an empty, zero value.
  if (words > 0 && v.limbs.back() == 0) v.limbs.back() = 1 + rng() % UINT64_MAX;
  // With zero words this can still set the flag, producing a negative zero.
  v.negative = allow_negative && (rng() & 1);
  return v;
}

// Signed values of magnitude below 2^126, so that sums and differences fit i128.
i128 random_small(std::mt19937_64& rng) {
  // bits lies in [0, 126]. Shifting right by 128 - bits keeps the top `bits` bits, so m < 2^bits;
  // bits == 0 is handled apart because a shift by 128 is undefined.
  const unsigned bits = static_cast<unsigned>(rng() % 127);
  u128 m = (static_cast<u128>(rng()) << 64) | rng();
  m = bits == 0 ? 0 : (m >> (128 - bits));
  const i128 v = static_cast<i128>(m);
  return (rng() & 1) ? -v : v;
}

std::vector<i128> oracle_values() {
  // Fixed values sit on the 32-, 64- and 128-bit boundaries, in both signs.
  const i128 two64 = static_cast<i128>(u128{1} << 64);
  std::vector<i128> values = {0, 1, -1, 2, -2, 7, -7, 255,
                              INT32_MAX, INT32_MIN, static_cast<i128>(INT32_MAX) + 1,
                              static_cast<i128>(INT32_MIN) - 1, INT64_MAX, INT64_MIN,
                              static_cast<i128>(UINT64_MAX), -static_cast<i128>(UINT64_MAX),
                              two64, -two64, two64 + 1, -(two64 - 1),
                              (static_cast<i128>(1) << 125), -(static_cast<i128>(1) << 125) + 3};
  // The fixed seed makes every run draw the same values, so failures repeat.
  std::mt19937_64 rng(20240611);
  // That is 22 fixed values plus 200 random ones. The arithmetic test pairs each value with every
  // other, which gives 49,284 pairs.
  for (int i = 0; i < 200; ++i) values.push_back(random_small(rng));
  return values;
}

// from_int stores the magnitude in at most one limb together with a sign flag. Zero has no limbs
// and no flag, and INT64_MIN keeps its magnitude 2^63 in one limb.
TEST(BigInteger, FromIntHoldsTheMagnitudeInOneLimb) {
  const struct {
    int64_t v;
    bool negative;
    std::vector<uint64_t> limbs;
  } cases[] = {
      {0, false, {}},
      {1, false, {1}},
      {-1, true, {1}},
      {INT64_MAX, false, {0x7fffffffffffffffULL}},
      {INT64_MIN, true, {0x8000000000000000ULL}},
      {INT32_MIN, true, {0x80000000ULL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<long long>(c.v));
    const BigInteger v = BigInteger::from_int(c.v);
    EXPECT_EQ(v.negative, c.negative);
    EXPECT_EQ(v.limbs, c.limbs);
  }
}

// The stop pointer marks the first character that was not consumed. A leading minus is consumed
// even when no digits follow, which leaves the flag set with empty limbs. Plus signs and spaces
// are not accepted, letters count in either case, and a byte above 0x7f ends the digits.
TEST(BigInteger, ParseReadsDigitsAndStopsAtTheFirstOtherCharacter) {
  const struct {
    const char* name;
    const char* text;
    unsigned base;
    bool negative;
    std::vector<uint64_t> limbs;
    size_t stop;
  } cases[] = {
      {"empty", "", 10, false, {}, 0},
      {"lone minus", "-", 10, true, {}, 1},
      {"minus zeros", "-000", 10, true, {}, 4},
      {"leading zeros", "000123", 10, false, {123}, 6},
      {"stops at x", "12x", 10, false, {12}, 2},
      {"plus sign refused", "+5", 10, false, {}, 0},
      {"space refused", " 5", 10, false, {}, 0},
      {"second minus refused", "--5", 10, true, {}, 1},
      {"lower hex", "ff", 16, false, {255}, 2},
      {"upper hex", "FF", 16, false, {255}, 2},
      {"g is no hex digit", "g", 16, false, {}, 0},
      {"binary stops at 2", "1012", 2, false, {5}, 3},
      {"base 36", "zZ", 36, false, {35 * 36 + 35}, 2},
      {"two to the 64", "18446744073709551616", 10, false, {0, 1}, 20},
      {"negative", "-123", 10, true, {123}, 4},
      {"hex over three limbs", "123456789abcdef0fedcba9876543210f", 16, false,
       {0xedcba9876543210fULL, 0x23456789abcdef0fULL, 0x1}, 33},
      {"high byte ends", "12\xe9", 10, false, {12}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* stop = nullptr;
    const BigInteger v = BigInteger::parse(c.text, c.base, &stop);
    EXPECT_EQ(v.limbs, c.limbs);
    EXPECT_EQ(v.negative, c.negative);
    EXPECT_EQ(static_cast<size_t>(stop - c.text), c.stop);
  }
}

// Zeros written as "", "-" and "-0" must behave as plain zero everywhere: they print "0", convert
// to int32 0, are not negative and compare equal to a default value.
TEST(BigInteger, ParsedZerosWithEitherFlagReadAsZero) {
  for (const char* text : {"", "-", "-0"}) {
    SCOPED_TRACE(text);
    const BigInteger v = BigInteger::parse(text);
    EXPECT_EQ(BigInteger::to_string(v), "0");
    int32_t out = 99;
    EXPECT_TRUE(BigInteger::to_int32(v, &out));
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(BigInteger::is_negative(v));
    EXPECT_EQ(BigInteger::compare(v, BigInteger()), 0);
  }
}

// Each value must print to its text and parse back to the same limbs.
TEST(BigInteger, DecimalTextOfKnownPowers) {
  const struct {
    const char* name;
    BigInteger value;
    std::string text;
  } cases[] = {
      {"2^64", make(false, {0, 1}), "18446744073709551616"},
      {"2^128", make(false, {0, 0, 1}), "340282366920938463463374607431768211456"},
      {"10^60",
       make(false, {0x1000000000000000ULL, 0xd762422c946590d9ULL, 0x4f2726179a224501ULL, 0x9f}),
       "1" + std::string(60, '0')},
      {"-(2^64 - 1)", make(true, {UINT64_MAX}), "-18446744073709551615"},
      {"10^19", make(false, {10000000000000000000ULL}), "10000000000000000000"},
      {"zero with flag", make(true, {}), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BigInteger::to_string(c.value), c.text);
    const BigInteger back = BigInteger::parse(c.text.c_str());
    EXPECT_EQ(back.limbs, c.value.limbs);
    // is_negative is compared rather than the raw flag, because the flagged zero prints as "0" and
    // parses back with no flag.
    EXPECT_EQ(BigInteger::is_negative(back), BigInteger::is_negative(c.value));
  }
}

// For two-limb values the snprintf oracle prints the high limb unpadded and the low limb padded to
// 16 hex digits. For 2^64 + 255 that gives "1" followed by "00000000000000ff".
TEST(BigInteger, TextMatchesMachineFormattingInBases10And16) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    const u128 m = (static_cast<u128>(edge_limb(rng)) << 64) | edge_limb(rng);
    const BigInteger v = from_u128(m);
    EXPECT_EQ(BigInteger::to_string(v), decimal(m));
    // There are at most 32 hex digits, plus the terminator.
    char hex[40];
    if ((m >> 64) != 0) {
      std::snprintf(hex, sizeof hex, "%llx%016llx", static_cast<unsigned long long>(m >> 64),
                    static_cast<unsigned long long>(m));
    } else {
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(m));
    }
    EXPECT_EQ(BigInteger::to_string(v, 16), hex);
    std::string upper = hex;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The third argument is the digit alphabet, so an upper-case set must spell the same digits in
    // upper case.
    EXPECT_EQ(BigInteger::to_string(v, 16, "0123456789ABCDEF"), upper);
    EXPECT_EQ(BigInteger::parse(hex, 16).limbs, v.limbs);
  }
  // Spot checks away from 10 and 16: 5 in base 2 is "101", and 1295 = 35 * 36 + 35 in base 36 is
  // "zz".
  EXPECT_EQ(BigInteger::to_string(make(true, {5}), 2), "-101");
  EXPECT_EQ(BigInteger::to_string(make(false, {35 * 36 + 35}), 36), "zz");
}

// Bases outside [2, 36] throw. An alphabet shorter than the base also throws, here 10 digits
// offered for base 16.
TEST(BigInteger, ToStringRefusesBasesItCannotSpell) {
  const BigInteger v = make(false, {42});
  EXPECT_THROW(BigInteger::to_string(v, 0), std::invalid_argument);
  EXPECT_THROW(BigInteger::to_string(v, 1), std::invalid_argument);
  EXPECT_THROW(BigInteger::to_string(v, 37), std::invalid_argument);
  EXPECT_THROW(BigInteger::to_string(v, 16, "0123456789"), std::invalid_argument);
}

// Every pair of oracle values is checked for comparison, sum, difference, product and truncating
// division against the same i128 operations.
TEST(BigInteger, ArithmeticAgreesWithInt128) {
  const std::vector<i128> values = oracle_values();
  for (i128 x : values) {
    for (i128 y : values) {
      const BigInteger a = from_i128(x);
      const BigInteger b = from_i128(y);
      SCOPED_TRACE(BigInteger::to_string(a) + " and " + BigInteger::to_string(b));
      EXPECT_EQ(BigInteger::compare(a, b), x < y ? -1 : (x > y ? 1 : 0));
      expect_value(BigInteger::add_signed(a, a.negative, b, b.negative), x + y);
      // Subtraction is addition with b's flag flipped.
      expect_value(BigInteger::add_signed(a, a.negative, b, !b.negative), x - y);
      // Products are checked where they fit: both factors within one limb.
      const u128 mx = x < 0 ? u128{0} - static_cast<u128>(x) : static_cast<u128>(x);
      const u128 my = y < 0 ? u128{0} - static_cast<u128>(y) : static_cast<u128>(y);
      // Both magnitudes lie below 2^64, so their product fits in 128 bits.
      if ((mx >> 64) == 0 && (my >> 64) == 0) {
        const u128 p = mx * my;
        const bool negative = (x < 0) != (y < 0);
        // All three multiplication entry points must give the same limbs. ASSERT stops the whole
        // test at the first mismatch.
        for (const BigInteger& product : {BigInteger::multiply(a, b),
                                          BigInteger::mul_schoolbook(a, b),
                                          BigInteger::mul_karatsuba(a, b)}) {
          ASSERT_EQ(product.limbs, from_u128(p).limbs);
          if (p != 0) EXPECT_EQ(product.negative, negative);
        }
      }
      if (y != 0) {
        // C++ division truncates and the remainder takes the dividend's sign.
        BigInteger divisor = b;
        BigInteger q;
        BigInteger r;
        BigInteger::divmod(a, divisor, q, r);
        expect_value(q, x / y);
        expect_value(r, x % y);
        expect_value(BigInteger::div(a, b), x / y);
        expect_value(BigInteger::mod(a, b), x % y);
      }
    }
  }
}

// Checks carries and borrows when every bit of two limbs is set.
TEST(BigInteger, FullWidthMagnitudesCarryAndBorrowAcrossLimbs) {
  const u128 max = ~u128{0};
  const BigInteger all_ones = from_u128(max);
  BigInteger sum = all_ones;
  // (2^128 - 1) + 1 carries through both limbs into a new third limb, giving {0, 0, 1}.
  sum.add_magnitude(make(false, {1}));
  EXPECT_EQ(sum.limbs, (std::vector<uint64_t>{0, 0, 1}));
  // Passing the value as its own operand must still double it, so the result is {0, 0, 2}.
  sum.add_magnitude(sum);  // adding a value to itself
  EXPECT_EQ(sum.limbs, (std::vector<uint64_t>{0, 0, 2}));

  const BigInteger two128 = make(false, {0, 0, 1});
  // sub_magnitude ignores the subtrahend's flag, so 2^128 - 1 comes out even though the 1 is
  // flagged negative.
  EXPECT_EQ(BigInteger::sub_magnitude(two128, make(true, {1})).limbs, all_ones.limbs);
  // The difference keeps the minuend's flag whatever the subtrahend's.
  EXPECT_TRUE(BigInteger::sub_magnitude(make(true, {0, 0, 1}), make(false, {1})).negative);
  // -2^128 + (2^128 - 1) = -1, so the result is one limb holding 1 with the flag set.
  EXPECT_EQ(BigInteger::add_signed(two128, true, all_ones, false).limbs,
            (std::vector<uint64_t>{1}));
  EXPECT_TRUE(BigInteger::add_signed(two128, true, all_ones, false).negative);

  std::mt19937_64 rng(11);
  for (int i = 0; i < 500; ++i) {
    const u128 x = (static_cast<u128>(edge_limb(rng)) << 64) | edge_limb(rng);
    const u128 y = (static_cast<u128>(edge_limb(rng)) << 64) | edge_limb(rng);
    const BigInteger a = from_u128(x);
    const BigInteger b = from_u128(y);
    // The u128 sum wraps modulo 2^128, and lo < x detects that wrap. For x = 2^128 - 1 and y = 1,
    // lo is 0 and the expected limbs are {0, 0, 1}.
    const u128 lo = x + y;
    BigInteger s = a;
    s.add_magnitude(b);
    if (lo < x) {  // the sum wrapped: a third limb holds the carry
      EXPECT_EQ(s.limbs, (std::vector<uint64_t>{static_cast<uint64_t>(lo),
                                                static_cast<uint64_t>(lo >> 64), 1}));
    } else {
      EXPECT_EQ(s.limbs, from_u128(lo).limbs);
    }
    // The smaller magnitude is always subtracted from the larger, because sub_magnitude throws
    // otherwise.
    const BigInteger d =
        x >= y ? BigInteger::sub_magnitude(a, b) : BigInteger::sub_magnitude(b, a);
    EXPECT_EQ(d.limbs, from_u128(x >= y ? x - y : y - x).limbs);
    BigInteger divisor = b;
    if (y != 0) {
      BigInteger q;
      BigInteger r;
      BigInteger::divmod(a, divisor, q, r);
      EXPECT_EQ(q.limbs, from_u128(x / y).limbs);
      EXPECT_EQ(r.limbs, from_u128(x % y).limbs);
    }
  }
}

// The first case has fewer limbs. In the second the top limbs are equal, so the comparison has to
// reach the lower limb, where 1 < 2.
TEST(BigInteger, SubMagnitudeRefusesASmallerMinuend) {
  EXPECT_THROW(BigInteger::sub_magnitude(make(false, {1}), make(false, {0, 1})),
               std::invalid_argument);
  EXPECT_THROW(BigInteger::sub_magnitude(make(false, {1, 1}), make(false, {2, 1})),
               std::invalid_argument);
}

// Cancellation in either order leaves empty limbs, and a zero flagged negative still orders
// between -1 and 1.
TEST(BigInteger, OppositeValuesCancelToAZeroThatComparesEqual) {
  const BigInteger five = BigInteger::from_int(5);
  const BigInteger zero = BigInteger::add_signed(five, false, five, true);
  EXPECT_TRUE(zero.limbs.empty());
  EXPECT_EQ(BigInteger::compare(zero, BigInteger()), 0);
  const BigInteger negative_zero = BigInteger::add_signed(five, true, five, false);
  EXPECT_TRUE(negative_zero.limbs.empty());
  EXPECT_EQ(BigInteger::compare(negative_zero, zero), 0);
  EXPECT_FALSE(BigInteger::is_negative(negative_zero));
  EXPECT_EQ(BigInteger::compare(negative_zero, BigInteger::from_int(1)), -1);
  EXPECT_EQ(BigInteger::compare(negative_zero, BigInteger::from_int(-1)), 1);
  EXPECT_EQ(BigInteger::compare(BigInteger::from_int(-1), negative_zero), -1);
}

// The quotient rounds toward zero and the remainder takes the dividend's sign. For example -7 / 2
// gives -3 remainder -1, since -3 * 2 - 1 = -7.
TEST(BigInteger, DivmodSignsFollowTruncation) {
  const struct {
    int64_t a, b, q, r;
  } cases[] = {
      {-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1},
      {3, 5, 0, 3},    {-3, 5, 0, -3}, {-6, 3, -2, 0},  {0, -4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
    BigInteger divisor = BigInteger::from_int(c.b);
    BigInteger q;
    BigInteger r;
    BigInteger::divmod(BigInteger::from_int(c.a), divisor, q, r);
    expect_value(q, c.q);
    expect_value(r, c.r);
    // An exact division such as -6 / 3 must not report its zero remainder as negative.
    if (c.r == 0) EXPECT_FALSE(BigInteger::is_negative(r));
    expect_value(BigInteger::div(BigInteger::from_int(c.a), BigInteger::from_int(c.b)), c.q);
    expect_value(BigInteger::mod(BigInteger::from_int(c.a), BigInteger::from_int(c.b)), c.r);
  }
}

// Both the plain zero and the flagged zero must throw "Division by zero" and leave q and r holding
// 11 and 13. Zero divided by zero also throws.
TEST(BigInteger, DivisionByZeroThrowsAndWritesNothing) {
  const BigInteger a = BigInteger::from_int(7);
  for (const BigInteger& zero : {BigInteger(), make(true, {})}) {
    BigInteger divisor = zero;
    BigInteger q = BigInteger::from_int(11);
    BigInteger r = BigInteger::from_int(13);
    try {
      BigInteger::divmod(a, divisor, q, r);
      ADD_FAILURE() << "divmod by zero returned";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Division by zero");
    }
    expect_value(q, 11);
    expect_value(r, 13);
    EXPECT_THROW(BigInteger::div(a, zero), std::invalid_argument);
    EXPECT_THROW(BigInteger::mod(a, zero), std::invalid_argument);
    EXPECT_THROW(BigInteger::div(BigInteger(), zero), std::invalid_argument);
  }
}

// Checks a = q * b + r, |r| < |b|, and the flags of truncating division.
void expect_division_identity(const BigInteger& a, const BigInteger& b) {
  // Used for values too wide for i128, where the quotient and remainder are checked through their
  // defining properties instead of against known results.
  BigInteger divisor = b;
  BigInteger q;
  BigInteger r;
  BigInteger::divmod(a, divisor, q, r);
  // q * b is rebuilt with the sign q.negative != b.negative, and r is then added with its own
  // flag.
  const BigInteger rebuilt = BigInteger::add_signed(BigInteger::multiply(q, b),
                                                    q.negative != b.negative, r, r.negative);
  EXPECT_EQ(BigInteger::compare(rebuilt, a), 0);
  // |r| < |b| is checked on copies whose flags are cleared.
  BigInteger abs_r = r;
  abs_r.negative = false;
  BigInteger abs_b = b;
  abs_b.negative = false;
  EXPECT_LT(BigInteger::compare(abs_r, abs_b), 0);
  if (!r.limbs.empty()) EXPECT_EQ(r.negative, a.negative);
  if (!q.limbs.empty()) EXPECT_EQ(q.negative, a.negative != b.negative);
  // Both outputs must be canonical, with no zero top limb.
  EXPECT_TRUE(q.limbs.empty() || q.limbs.back() != 0);
  EXPECT_TRUE(r.limbs.empty() || r.limbs.back() != 0);
}

TEST(BigInteger, MultiLimbDivisionSatisfiesItsIdentities) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    // a has 1 to 9 limbs and b has 1 to a's count. random_value keeps every top limb nonzero, so b
    // is never zero.
    const size_t a_words = 1 + rng() % 9;
    const size_t b_words = 1 + rng() % a_words;
    const BigInteger a = random_value(rng, a_words);
    const BigInteger b = random_value(rng, b_words);
    SCOPED_TRACE(BigInteger::to_string(a) + " / " + BigInteger::to_string(b));
    expect_division_identity(a, b);
    // An exact multiple divides back to its factor with no remainder.
    const BigInteger product = BigInteger::multiply(a, b);
    BigInteger divisor = b;
    BigInteger q;
    BigInteger r;
    BigInteger::divmod(product, divisor, q, r);
    // product / b must give back a exactly, including its sign, since (a xor b) xor b = a.
    EXPECT_EQ(q.limbs, a.limbs);
    EXPECT_EQ(q.negative, a.negative);
    EXPECT_TRUE(r.limbs.empty());
  }
}

TEST(BigInteger, DivisionWhereTheFirstQuotientEstimateIsTooLarge) {
  // Dividends just below a multiple of a divisor whose top limb is maximal
  // make the two-limb estimate overshoot.
  const struct {
    const char* name;
    BigInteger a, b;
  } cases[] = {
      {"top words equal", make(false, {0, 0, 0x8000000000000000ULL, 0x7fffffffffffffffULL}),
       make(false, {1, 0, 0x8000000000000000ULL})},
      {"all ones over top-heavy", make(false, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}),
       make(false, {UINT64_MAX, 0, 0x8000000000000000ULL})},
      {"equal top limbs", make(false, {3, 0, 0x8000000000000000ULL, 0x8000000000000000ULL - 1}),
       make(false, {UINT64_MAX, 0x8000000000000000ULL - 1})},
      {"unnormalised divisor", make(true, {0, 0, 0, 1}), make(false, {1, 3})},
  };
  // These cases give no expected quotient: only the identity of division is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_division_identity(c.a, c.b);
  }
}

// x and y are passed both as operands and as the quotient and remainder slots. The results must
// match div and mod computed from the untouched a and b.
TEST(BigInteger, DivisionOutputsMayBeTheOperands) {
  std::mt19937_64 rng(5);
  const BigInteger a = random_value(rng, 5);
  const BigInteger b = random_value(rng, 3);
  const BigInteger q = BigInteger::div(a, b);
  const BigInteger r = BigInteger::mod(a, b);
  BigInteger x = a;
  BigInteger y = b;
  BigInteger::divmod(x, y, x, y);
  EXPECT_EQ(BigInteger::compare(x, q), 0);
  EXPECT_EQ(BigInteger::compare(y, r), 0);
}

TEST(BigInteger, HalfOfAnOddModulusRoundsDown) {
  // The product of three word-sized primes stands for an active modulus.
  BigInteger modulus = BigInteger::from_int(1);
  for (uint64_t p : kPrimes) {
    modulus = BigInteger::multiply(modulus, make(false, {p}));
  }
  // A product of odd primes is odd, so the halving below must drop a remainder of 1.
  ASSERT_EQ(modulus.limbs[0] & 1, 1u);
  const BigInteger half = BigInteger::div(modulus, BigInteger::from_int(2));
  BigInteger twice = half;
  twice.shift_left(1);
  // With a floor half, 2 * half + 1 gives back the modulus, as 2 * 3 + 1 = 7 does for 7.
  twice.add_magnitude(BigInteger::from_int(1));
  EXPECT_EQ(BigInteger::compare(twice, modulus), 0);
  // Each prime must divide the product exactly.
  for (uint64_t p : kPrimes) EXPECT_EQ(residue(modulus, p), 0u);
}

// The sizes mix equal, unequal and zero-limb operands. The {0, 40} case gives a flagged zero
// operand, whose empty product is not sign-checked.
TEST(BigInteger, KaratsubaAndSchoolbookAgreeWithResidues) {
  const struct {
    size_t a_words, b_words;
    bool a_negative, b_negative;
  } cases[] = {
      {21, 21, true, false}, {21, 21, false, false}, {40, 40, true, true},
      {40, 21, false, true}, {100, 100, false, false}, {100, 100, true, false},
      {100, 21, true, true}, {20, 100, true, false}, {21, 20, false, true},
      {1, 100, false, true}, {0, 40, true, false},
  };
  std::mt19937_64 rng(17);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a_words) + " x " + std::to_string(c.b_words));
    // The values are drawn without a sign, and the flags are then set from the case, so each case
    // fixes its signs.
    BigInteger a = random_value(rng, c.a_words, false);
    BigInteger b = random_value(rng, c.b_words, false);
    a.negative = c.a_negative;
    b.negative = c.b_negative;
    const BigInteger school = BigInteger::mul_schoolbook(a, b);
    const BigInteger karatsuba = BigInteger::mul_karatsuba(a, b);
    const BigInteger chosen = BigInteger::multiply(a, b);
    // Karatsuba and the chosen method must match schoolbook limb for limb, and the residues below
    // also catch an error that all three might share.
    EXPECT_EQ(karatsuba.limbs, school.limbs);
    EXPECT_EQ(chosen.limbs, school.limbs);
    if (!school.limbs.empty()) {
      EXPECT_EQ(school.negative, c.a_negative != c.b_negative);
      EXPECT_EQ(karatsuba.negative, school.negative);
      EXPECT_EQ(chosen.negative, school.negative);
    }
    for (uint64_t p : kPrimes) {
      // Each residue is below p, so their product fits in 128 bits before the final reduction.
      const uint64_t expected = static_cast<uint64_t>(
          static_cast<u128>(residue(a, p)) * residue(b, p) % p);
      EXPECT_EQ(residue(chosen, p), expected) << "mod " << p;
    }
  }
}

TEST(BigInteger, ShiftLeftMultipliesByAPowerOfTwo) {
  EXPECT_EQ(make(false, {1}).shift_left(64).limbs, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(make(false, {uint64_t{1} << 63}).shift_left(1).limbs, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(make(false, {5}).shift_left(0).limbs, (std::vector<uint64_t>{5}));
  // A zero stays empty under any shift, even a shift of the largest 64-bit count.
  for (uint64_t bits : {uint64_t{0}, uint64_t{1}, uint64_t{64}, uint64_t{1000},
                        std::numeric_limits<uint64_t>::max()}) {
    BigInteger zero = make(true, {});
    zero.shift_left(bits);
    EXPECT_TRUE(zero.limbs.empty()) << bits;
  }
  std::mt19937_64 rng(23);
  for (int i = 0; i < 200; ++i) {
    const BigInteger v = random_value(rng, 1 + rng() % 4);
    const uint64_t bits = rng() % 300;
    // 2^bits written directly into its limb.
    std::vector<uint64_t> power(bits / 64 + 1, 0);
    power.back() = uint64_t{1} << (bits % 64);
    const BigInteger expected = BigInteger::mul_schoolbook(v, make(false, power));
    BigInteger shifted = v;
    shifted.shift_left(bits);
    EXPECT_EQ(shifted.limbs, expected.limbs);
    // Shifting must keep the sign.
    EXPECT_EQ(shifted.negative, v.negative);
  }
}

// to_int32 returns true and writes out only for values in the int32 range, and it leaves out
// unchanged otherwise, as the 12345 sentinel shows. INT32_MIN fits even though its magnitude 2^31
// exceeds INT32_MAX, and two-limb values fail even when their low limb is small.
TEST(BigInteger, ToInt32AcceptsExactlyTheInt32Range) {
  const struct {
    BigInteger v;
    bool fits;
    int32_t expected;
  } cases[] = {
      {BigInteger::from_int(INT32_MAX), true, INT32_MAX},
      {BigInteger::from_int(INT32_MIN), true, INT32_MIN},
      {BigInteger::from_int(-5), true, -5},
      {BigInteger::from_int(static_cast<int64_t>(INT32_MAX) + 1), false, 0},
      {BigInteger::from_int(static_cast<int64_t>(INT32_MIN) - 1), false, 0},
      {BigInteger::from_int(INT64_MIN), false, 0},
      {make(false, {5, 1}), false, 0},
      {make(true, {0x80000000ULL, 1}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(BigInteger::to_string(c.v));
    int32_t out = 12345;
    EXPECT_EQ(BigInteger::to_int32(c.v, &out), c.fits);
    EXPECT_EQ(out, c.fits ? c.expected : 12345);
  }
}

}  // namespace
