// The per-value step of RBGV decryption: centre, scale by the correction
// factor, split by t.
//
// The reference rule works on big integers, one allocation or more per
// operation. For the case every well-formed context meets (Q > 0, 0 < t <
// 2^31, values reconstructed into [0, Q)) the same numbers are formed here on
// the limbs directly: the centred magnitude is v or Q - v, the product with
// |c| gains at most one limb, and one short division by t gives the
// remainder and the quotient. A negative product -M with M = d'·t + r
// becomes p = t - r and d = -(d' + 1) when r > 0, p = 0 and d = -d' when
// r = 0: the value of the reference's truncating remainder lifted by t and
// its exact quotient. Everything else (t <= 0, Q <= 0, a negative value)
// takes the reference rule.
#include "rbgv_value_split.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tensor_engine/exact_arith.h"

namespace encryption_schemes {
namespace rbgv_detail {
namespace {

using context_utils::BigInteger;
using u128 = unsigned __int128;

// v modulo 2^64, two's complement: the low limb, negated for a negative v.
int64_t low_64_bits(const BigInteger& v) {
  const uint64_t low = v.limbs.empty() ? 0 : v.limbs[0];
  return static_cast<int64_t>(BigInteger::is_negative(v) ? 0 - low : low);
}

// The big-integer rule, step by step.
void split_reference(const BigInteger& value, const BigInteger& q, const BigInteger& half_q,
                     const BigInteger& factor, const BigInteger& t, int64_t* plain,
                     int64_t* quotient) {
  BigInteger v = value;
  if (BigInteger::compare(v, half_q) > 0) v = BigInteger::add_signed(v, v.negative, q, !q.negative);
  v = BigInteger::multiply(v, factor);
  BigInteger p = BigInteger::mod(v, t);
  if (BigInteger::is_negative(p)) p = BigInteger::add_signed(p, p.negative, t, t.negative);
  const BigInteger d = BigInteger::div(BigInteger::add_signed(v, v.negative, p, !p.negative), t);
  *plain = low_64_bits(p);
  *quotient = low_64_bits(d);
}

// -1, 0 or +1 for two trimmed magnitudes.
int compare_magnitude(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// out := a - b for |a| >= |b|; returns the trimmed length of out.
size_t subtract_magnitude(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                          uint64_t* out) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint64_t subtrahend = i < b.size() ? b[i] : 0;
    const uint64_t difference = a[i] - subtrahend - borrow;
    borrow = (a[i] < subtrahend || (a[i] == subtrahend && borrow)) ? 1 : 0;
    out[i] = difference;
  }
  size_t size = a.size();
  while (size > 0 && out[size - 1] == 0) --size;
  return size;
}

// out := u * factor (size + 1 limbs); returns the trimmed length.
size_t multiply_by_word(const uint64_t* u, size_t size, uint64_t factor, uint64_t* out) {
  uint64_t carry = 0;
  for (size_t i = 0; i < size; ++i) {
    const u128 product = static_cast<u128>(u[i]) * factor + carry;
    out[i] = static_cast<uint64_t>(product);
    carry = static_cast<uint64_t>(product >> 64);
  }
  out[size] = carry;
  size_t length = size + 1;
  while (length > 0 && out[length - 1] == 0) --length;
  return length;
}

// u (size limbs) divided by the prepared divisor: returns the remainder and
// puts the quotient's low limb in *quotient_low. The dividend is read as if
// shifted left by the divisor's normalising shift, which leaves the quotient
// unchanged and scales the remainder by the same power of two.
uint64_t short_divide(const uint64_t* u, size_t size, const tensor_engine::InvariantDivisor& t,
                      uint64_t* quotient_low) {
  const unsigned shift = t.shift;
  // The bits shifted out of the top limb: below 2^shift <= normalised.
  uint64_t remainder = size > 0 && shift > 0 ? u[size - 1] >> (64 - shift) : 0;
  uint64_t quotient = 0;
  for (size_t i = size; i-- > 0;) {
    const uint64_t carried_in = i > 0 && shift > 0 ? u[i - 1] >> (64 - shift) : 0;
    const uint64_t low = (u[i] << shift) | carried_in;
    quotient = t.divide_normalised(remainder, low);
    remainder = low - quotient * t.normalised;
  }
  *quotient_low = quotient;
  return remainder >> shift;
}

}  // namespace

void split_values_by_pt_modulus(const std::vector<BigInteger>& values, const BigInteger& q,
                                const BigInteger& half_q, int32_t c, int32_t t, int64_t* plain,
                                int64_t* quotients) {
  if (values.empty()) return;
  const BigInteger factor = BigInteger::from_int(c);
  const BigInteger t_big = BigInteger::from_int(t);
  const bool limb_path = t > 0 && !q.limbs.empty() && !q.negative;
  if (!limb_path) {
    for (size_t k = 0; k < values.size(); ++k) {
      split_reference(values[k], q, half_q, factor, t_big, plain + k, quotients + k);
    }
    return;
  }

  const tensor_engine::InvariantDivisor divisor(static_cast<uint64_t>(t));
  const uint64_t factor_magnitude =
      c < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(c)) : static_cast<uint64_t>(c);
  // Centred magnitudes take at most |Q| limbs (values above Q keep theirs);
  // products one more.
  size_t widest = q.limbs.size();
  for (const BigInteger& v : values) widest = std::max(widest, v.limbs.size());
  std::vector<uint64_t> centred(widest), product(widest + 1);

  for (size_t k = 0; k < values.size(); ++k) {
    const BigInteger& v = values[k];
    if (BigInteger::is_negative(v)) {
      split_reference(v, q, half_q, factor, t_big, plain + k, quotients + k);
      continue;
    }
    // Q > 0, so half_q >= 0 and the magnitudes compare as the values do.
    const uint64_t* magnitude = v.limbs.data();
    size_t size = v.limbs.size();
    bool negative = false;
    if (compare_magnitude(v.limbs, half_q.limbs) > 0) {
      if (compare_magnitude(v.limbs, q.limbs) <= 0) {
        size = subtract_magnitude(q.limbs, v.limbs, centred.data());
        negative = true;
      } else {
        size = subtract_magnitude(v.limbs, q.limbs, centred.data());
      }
      magnitude = centred.data();
    }
    if (size == 0 || c == 0) {
      plain[k] = 0;
      quotients[k] = 0;
      continue;
    }
    negative = negative != (c < 0);
    if (factor_magnitude != 1) {
      size = multiply_by_word(magnitude, size, factor_magnitude, product.data());
      magnitude = product.data();
    }
    uint64_t quotient_low = 0;
    const uint64_t remainder = short_divide(magnitude, size, divisor, &quotient_low);
    if (!negative) {
      plain[k] = static_cast<int64_t>(remainder);
      quotients[k] = static_cast<int64_t>(quotient_low);
    } else if (remainder == 0) {
      plain[k] = 0;
      quotients[k] = static_cast<int64_t>(0 - quotient_low);
    } else {
      plain[k] = static_cast<int64_t>(static_cast<uint64_t>(t) - remainder);
      quotients[k] = static_cast<int64_t>(0 - (quotient_low + 1));
    }
  }
}

}  // namespace rbgv_detail
}  // namespace encryption_schemes
