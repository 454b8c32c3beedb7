// BigInteger: construction from machine integers, comparison, addition,
// subtraction and the left shift.
#include "context_utils/big_integer.h"

#include <algorithm>
#include <stdexcept>

#include "big_integer_limbs.h"

namespace context_utils {

using limbs_detail::compare_magnitude;
using limbs_detail::trim;

namespace {

// |a| - |b| into a copy of a's limbs; |a| >= |b| is the caller's guarantee.
std::vector<uint64_t> subtract_limbs(const std::vector<uint64_t>& a,
                                     const std::vector<uint64_t>& b) {
  std::vector<uint64_t> out(a);
  uint64_t borrow = 0;
  size_t i = 0;
  for (; i < b.size(); ++i) {
    const uint64_t x = out[i];
    const uint64_t d = x - b[i];
    const uint64_t next_borrow = (x < b[i]) | (d < borrow);
    out[i] = d - borrow;
    borrow = next_borrow;
  }
  for (; borrow && i < out.size(); ++i) {
    borrow = out[i] == 0;
    out[i] -= 1;
  }
  trim(out);
  return out;
}

}  // namespace

BigInteger BigInteger::from_int(int64_t v) {
  BigInteger out;
  out.negative = v < 0;
  // Unsigned negation gives the magnitude of every value, INT64_MIN included.
  const uint64_t magnitude =
      v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (magnitude != 0) out.limbs.push_back(magnitude);
  return out;
}

bool BigInteger::to_int32(const BigInteger& v, int32_t* out) {
  if (v.limbs.empty()) {
    *out = 0;
    return true;
  }
  if (v.limbs.size() > 1) return false;
  const uint64_t magnitude = v.limbs[0];
  const uint64_t limit = v.negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return false;
  // In int64 the negation cannot overflow, and -2^31 fits the result exactly.
  const int64_t value =
      v.negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  *out = static_cast<int32_t>(value);
  return true;
}

int BigInteger::compare(const BigInteger& a, const BigInteger& b) {
  if (a.limbs.empty() && b.limbs.empty()) return 0;
  if (!a.negative && !b.negative) return compare_magnitude(a.limbs, b.limbs);
  if (a.negative && b.negative) return compare_magnitude(b.limbs, a.limbs);
  // Opposite flags; a zero carrying a set flag still sits above every negative value
  // and below every positive one, and a non-zero partner decides.
  return a.negative ? -1 : 1;
}

bool BigInteger::is_negative(const BigInteger& a) { return a.negative && !a.limbs.empty(); }

void BigInteger::add_magnitude(const BigInteger& other) {
  const size_t n = other.limbs.size();
  if (limbs.size() < n) limbs.resize(n, 0);
  uint64_t carry = 0;
  size_t i = 0;
  // Each word of other is read before the same word of this is written, so
  // adding a value to itself works.
  for (; i < n; ++i) {
    const uint64_t x = limbs[i];
    const uint64_t s = x + other.limbs[i];
    const uint64_t t = s + carry;
    carry = (s < x) | (t < s);
    limbs[i] = t;
  }
  for (; carry && i < limbs.size(); ++i) {
    limbs[i] += 1;
    carry = limbs[i] == 0;
  }
  if (carry) limbs.push_back(1);
  trim(limbs);
}

BigInteger BigInteger::sub_magnitude(const BigInteger& a, const BigInteger& b) {
  if (compare_magnitude(a.limbs, b.limbs) < 0) {
    throw std::invalid_argument("sub_magnitude needs |a| >= |b|");
  }
  BigInteger out;
  out.limbs = subtract_limbs(a.limbs, b.limbs);
  out.negative = a.negative;
  return out;
}

BigInteger BigInteger::add_signed(const BigInteger& a, bool a_negative, const BigInteger& b,
                                  bool b_negative) {
  BigInteger out;
  if (a_negative == b_negative) {
    out.limbs = a.limbs;
    out.add_magnitude(b);
    out.negative = a_negative;
  } else if (compare_magnitude(a.limbs, b.limbs) >= 0) {
    // Equal magnitudes land here: the zero keeps a's sign.
    out.limbs = subtract_limbs(a.limbs, b.limbs);
    out.negative = a_negative;
  } else {
    out.limbs = subtract_limbs(b.limbs, a.limbs);
    out.negative = b_negative;
  }
  return out;
}

BigInteger& BigInteger::shift_left(uint64_t bits) {
  // Zero has no top limb to move; it stays zero whatever the count.
  if (bits == 0 || limbs.empty()) return *this;
  const uint64_t whole_words = bits / 64;
  const unsigned s = static_cast<unsigned>(bits % 64);
  const size_t m = limbs.size();
  if (whole_words > limbs.max_size() - m - 1) throw std::length_error("BigInteger shift too large");
  const size_t w = static_cast<size_t>(whole_words);
  limbs.resize(m + w + (s > 0 ? 1 : 0), 0);
  // From the top down: every source word is read before its place is overwritten.
  if (s > 0) {
    limbs[m + w] = limbs[m - 1] >> (64 - s);
    for (size_t i = m - 1; i >= 1; --i) {
      limbs[i + w] = (limbs[i] << s) | (limbs[i - 1] >> (64 - s));
    }
    limbs[w] = limbs[0] << s;
  } else {
    for (size_t i = m; i-- > 0;) limbs[i + w] = limbs[i];
  }
  std::fill(limbs.begin(), limbs.begin() + static_cast<std::ptrdiff_t>(w), uint64_t{0});
  trim(limbs);
  return *this;
}

}  // namespace context_utils
