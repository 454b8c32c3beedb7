// BigInteger products: schoolbook, one level of Karatsuba, and the size rule
// that chooses between them.
#include <algorithm>

#include "big_integer_limbs.h"
#include "context_utils/big_integer.h"

namespace context_utils {

using limbs_detail::u128;

namespace {

// Operands of more than this many limbs on both sides go to Karatsuba's method.
constexpr size_t kSchoolbookLimit = 20;

// Words [begin, end) of x, clamped to its length, as a non-negative value.
BigInteger limb_range(const BigInteger& x, size_t begin, size_t end) {
  BigInteger part;
  end = std::min(end, x.limbs.size());
  if (begin < end) {
    part.limbs.assign(x.limbs.begin() + static_cast<std::ptrdiff_t>(begin),
                      x.limbs.begin() + static_cast<std::ptrdiff_t>(end));
    limbs_detail::trim(part.limbs);
  }
  return part;
}

BigInteger plus(const BigInteger& a, const BigInteger& b) {
  return BigInteger::add_signed(a, a.negative, b, b.negative);
}

BigInteger minus(const BigInteger& a, const BigInteger& b) {
  return BigInteger::add_signed(a, a.negative, b, !b.negative);
}

}  // namespace

BigInteger BigInteger::mul_schoolbook(const BigInteger& a, const BigInteger& b) {
  BigInteger out;
  out.negative = a.negative != b.negative;
  const size_t m = a.limbs.size();
  const size_t k = b.limbs.size();
  if (m == 0 || k == 0) return out;
  // Each row adds a[i] * b into the product with its carry running along the
  // row; a row's final carry is a fresh word, so no carry ever leaves the array.
  out.limbs.assign(m + k, 0);
  uint64_t* product = out.limbs.data();
  const uint64_t* bw = b.limbs.data();
  for (size_t i = 0; i < m; ++i) {
    const uint64_t ai = a.limbs[i];
    if (ai == 0) continue;
    uint64_t carry = 0;
    for (size_t j = 0; j < k; ++j) {
      const u128 t = static_cast<u128>(ai) * bw[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    product[i + k] = carry;
  }
  limbs_detail::trim(out.limbs);
  return out;
}

BigInteger BigInteger::mul_karatsuba(const BigInteger& a, const BigInteger& b) {
  const size_t h = (std::max(a.limbs.size(), b.limbs.size()) + 1) / 2;
  const BigInteger a_lo = limb_range(a, 0, h);
  const BigInteger a_hi = limb_range(a, h, a.limbs.size());
  const BigInteger b_lo = limb_range(b, 0, h);
  const BigInteger b_hi = limb_range(b, h, b.limbs.size());

  const BigInteger z0 = multiply(a_lo, b_lo);
  const BigInteger z1 = multiply(plus(a_lo, a_hi), plus(b_lo, b_hi));
  const BigInteger z2 = multiply(a_hi, b_hi);

  // z2 * W^2 + (z1 - z2 - z0) * W + z0 with W = 2^(64h).
  BigInteger r = z2;
  r.shift_left(64 * static_cast<uint64_t>(h));
  r = plus(r, minus(minus(z1, z2), z0));
  r.shift_left(64 * static_cast<uint64_t>(h));
  r = plus(r, z0);
  r.negative = a.negative != b.negative;
  return r;
}

BigInteger BigInteger::multiply(const BigInteger& a, const BigInteger& b) {
  if (a.limbs.size() > kSchoolbookLimit && b.limbs.size() > kSchoolbookLimit) {
    return mul_karatsuba(a, b);
  }
  return mul_schoolbook(a, b);
}

}  // namespace context_utils
