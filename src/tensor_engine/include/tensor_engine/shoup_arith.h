#pragma once
// Multiplication by a fixed operand through a precomputed quotient, and
// division by a divisor fixed for many divisions. Both avoid a hardware
// divide in hot loops; neither can trap, whatever the operands.

#include <cstdint>

namespace tensor_engine {

// A nonzero divisor prepared for repeated 128-by-64-bit division:
// normalised so that its top bit is set, with the reciprocal
// floor((2^128 - 1) / d) - 2^64 (Möller and Granlund, "Improved division by
// invariant integers").
struct InvariantDivisor {
  uint64_t divisor;     // the divisor as given
  unsigned shift;       // leading zero bits of the divisor
  uint64_t normalised;  // divisor << shift
  uint64_t reciprocal;

  // divisor must be nonzero.
  explicit InvariantDivisor(uint64_t d)
      : divisor(d),
        shift(static_cast<unsigned>(__builtin_clzll(d))),
        normalised(d << shift),
        reciprocal(static_cast<uint64_t>(
            ((static_cast<unsigned __int128>(~normalised) << 64) | ~uint64_t{0}) / normalised)) {}

  // floor((high * 2^64 + low) / normalised) for high < normalised; the
  // quotient then fits in 64 bits. Two rare corrections make it exact.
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

  // floor(w * 2^64 / divisor), the precomputed quotient of a fixed factor w
  // (Shoup). Exact for w < divisor; a larger w is first reduced modulo the
  // divisor, so the value is then that of w mod divisor, and nothing traps.
  uint64_t shoup_quotient(uint64_t w) const {
    if (w >= divisor) w %= divisor;
    return divide_normalised(w << shift, 0);
  }
};

// w * a mod q up to one extra q, for any a: the result lies in [0, 2q) when
// w < q < 2^63 and w_quotient = floor(w * 2^64 / q). Unsigned wrap-around
// keeps it defined for any inputs.
inline uint64_t shoup_mul_lazy(uint64_t a, uint64_t w, uint64_t w_quotient, uint64_t q) {
  uint64_t estimate = static_cast<uint64_t>((static_cast<unsigned __int128>(w_quotient) * a) >> 64);
  return w * a - estimate * q;
}

}  // namespace tensor_engine
