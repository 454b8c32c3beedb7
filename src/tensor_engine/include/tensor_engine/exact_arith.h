#pragma once
// Exact scalar arithmetic on 64-bit residues: the one place where products,
// remainders, sums and lifts of residues are spelled out. Every element-wise
// kernel and every transform uses these helpers, so their results are the
// reference values of the whole library.
//
// All helpers are total on int64 inputs except where a precondition is named
// (a zero modulus); nothing here signals overflow, and wrap-around is done in
// unsigned arithmetic so that it is defined.

#include <cstdint>

namespace tensor_engine {

// Remainder of the unsigned 128-bit value hi·2^64 + lo divided by m.
// Precondition: hi < m. Then the quotient is below 2^64 and one 128-by-64
// hardware divide gives it; with hi >= m the divide would fault, so callers
// check the bound first (m > 0 follows from it).
inline uint64_t rem_u128_quotient_fits(uint64_t hi, uint64_t lo, uint64_t m) {
#if defined(__x86_64__)
  uint64_t quotient;
  uint64_t remainder;
  __asm__("divq %[m]"
          : "=a"(quotient), "=d"(remainder)
          : "a"(lo), "d"(hi), [m] "rm"(m)
          : "cc");
  (void)quotient;
  return remainder;
#else
  return static_cast<uint64_t>(
      ((static_cast<unsigned __int128>(hi) << 64) | lo) % m);
#endif
}

// The generic rule of mod_mul: the signed 128-bit product a·b (always exact)
// divided by q with truncating division; the remainder keeps the sign of the
// product and has magnitude below |q|, so it fits in int64. q must not be 0.
// A library call on most targets: prefer mul_mod_signed.
inline int64_t mul_mod_signed_generic(int64_t a, int64_t b, int64_t q) {
  const __int128 product = static_cast<__int128>(a) * b;
  return static_cast<int64_t>(product % static_cast<__int128>(q));
}

// (a·b) mod q with the value of mul_mod_signed_generic for every int64 a, b
// and every nonzero q. q must not be 0.
//
// Fast path: a truncating remainder has the sign of the dividend and does not
// depend on the sign of the divisor, so it is sign(a·b)·(|a·b| mod |q|). When
// the high word of |a·b| is below |q| the quotient fits in 64 bits and one
// hardware divide is exact; this holds whenever |a|, |b| < |q| (then
// |a·b| < q^2 < |q|·2^64), i.e. for every reduced residue. Larger operands
// (unreduced keys, gadget entries) take the generic path.
inline int64_t mul_mod_signed(int64_t a, int64_t b, int64_t q) {
  const __int128 product = static_cast<__int128>(a) * b;
  const bool negative = product < 0;
  // |product| <= 2^126, so the negation in unsigned arithmetic is exact.
  const unsigned __int128 magnitude =
      negative ? -static_cast<unsigned __int128>(product)
               : static_cast<unsigned __int128>(product);
  const uint64_t modulus = q < 0 ? 0 - static_cast<uint64_t>(q)
                                 : static_cast<uint64_t>(q);
  const uint64_t high = static_cast<uint64_t>(magnitude >> 64);
  if (high < modulus) {
    // remainder < |q| <= 2^63, and q = -2^63 cannot reach 2^63 itself, so the
    // remainder fits in int64 and its negation does too.
    const uint64_t remainder =
        rem_u128_quotient_fits(high, static_cast<uint64_t>(magnitude), modulus);
    return negative ? -static_cast<int64_t>(remainder)
                    : static_cast<int64_t>(remainder);
  }
  return mul_mod_signed_generic(a, b, q);
}

// a + b with at most one subtraction of q: s = a + b (two's complement, no
// overflow test), then s - q when s >= q (signed comparison). Exact for a, b
// in [0, q): the result is in [0, q). A sum of 2q or more stays >= q and a
// negative sum stays negative.
inline int64_t add_mod_once(int64_t a, int64_t b, int64_t q) {
  const int64_t sum =
      static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  const uint64_t subtrahend = sum < q ? 0 : static_cast<uint64_t>(q);
  return static_cast<int64_t>(static_cast<uint64_t>(sum) - subtrahend);
}

// a + q where a is negative, a elsewhere, formed without a branch as
// a + ((a >> 63) & q): the arithmetic shift gives all ones for a negative a.
// Exact for a in [-q, q): the result is in [0, q). Below -q it stays
// negative; a >= q is unchanged.
inline int64_t lift_negative(int64_t a, int64_t q) {
  const int64_t sign_mask = a >> 63;  // arithmetic shift (C++20, GCC, Clang)
  return static_cast<int64_t>(static_cast<uint64_t>(a) +
                              static_cast<uint64_t>(sign_mask & q));
}

// A nonzero divisor prepared for many 128-by-64-bit divisions without a
// hardware divide: normalised so that its top bit is set, with the reciprocal
// floor((2^128 - 1) / d) - 2^64 (Möller and Granlund, "Improved division by
// invariant integers"). Used where one modulus serves thousands of divisions.
struct InvariantDivisor {
  uint64_t divisor;     // the divisor as given
  unsigned shift;       // leading zero bits of the divisor
  uint64_t normalised;  // divisor << shift
  uint64_t reciprocal;

  // d must be nonzero.
  explicit InvariantDivisor(uint64_t d)
      : divisor(d),
        shift(static_cast<unsigned>(__builtin_clzll(d))),
        normalised(d << shift),
        reciprocal(static_cast<uint64_t>(
            ((static_cast<unsigned __int128>(~normalised) << 64) | ~uint64_t{0}) /
            normalised)) {}

  // floor((high·2^64 + low) / normalised) for high < normalised, which keeps
  // the quotient below 2^64. Two rare corrections make the estimate exact.
  uint64_t divide_normalised(uint64_t high, uint64_t low) const {
    unsigned __int128 estimate = static_cast<unsigned __int128>(reciprocal) * high;
    estimate += (static_cast<unsigned __int128>(high + 1) << 64) | low;
    uint64_t quotient = static_cast<uint64_t>(estimate >> 64);
    uint64_t remainder = low - quotient * normalised;
    if (remainder > static_cast<uint64_t>(estimate)) {
      --quotient;
      remainder += normalised;
    }
    if (remainder >= normalised) ++quotient;
    return quotient;
  }

  // floor(w·2^64 / divisor): the precomputed quotient of a fixed factor w for
  // shoup_mul_lazy. Exact for w < divisor; a larger w is first reduced modulo
  // the divisor (the value is then that of w mod divisor), so nothing traps.
  uint64_t shoup_quotient(uint64_t w) const {
    if (w >= divisor) w %= divisor;
    return divide_normalised(w << shift, 0);
  }
};

// w·a mod q up to one extra q (Shoup): in [0, 2q) for every a < 2^64 when
// w < q < 2^63 and w_quotient = floor(w·2^64 / q). Three multiplications and
// no division; outside those bounds the value is unspecified but defined
// (unsigned wrap-around).
inline uint64_t shoup_mul_lazy(uint64_t a, uint64_t w, uint64_t w_quotient, uint64_t q) {
  const uint64_t estimate =
      static_cast<uint64_t>((static_cast<unsigned __int128>(w_quotient) * a) >> 64);
  return w * a - estimate * q;
}

}  // namespace tensor_engine
