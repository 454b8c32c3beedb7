// BigInteger truncating division: word-level long division (Knuth's
// algorithm D) on normalised copies of the operands.
#include <stdexcept>

#include "big_integer_limbs.h"
#include "context_utils/big_integer.h"

namespace context_utils {

using limbs_detail::divide_words;
using limbs_detail::u128;

namespace {

// Working words for one division: on the stack for the few-limb values of
// decryption, on the heap beyond that.
class Scratch {
 public:
  explicit Scratch(size_t words) {
    if (words > kInline) {
      heap_.assign(words, 0);
      data_ = heap_.data();
    } else {
      data_ = inline_;
    }
  }
  uint64_t* data() { return data_; }

 private:
  static constexpr size_t kInline = 64;
  uint64_t inline_[kInline];
  std::vector<uint64_t> heap_;
  uint64_t* data_;
};

// u (m + n words, |u| >= |v|) divided by v (n >= 2 words, top word non-zero):
// quotient words into q (m + 1), remainder words into r (n), both untrimmed.
void long_divide(const uint64_t* u, size_t u_size, const uint64_t* v, size_t n, uint64_t* q,
                 uint64_t* r) {
  const size_t m = u_size - n;
  Scratch scratch(n + u_size + 1);
  uint64_t* vn = scratch.data();
  uint64_t* un = vn + n;

  // Shift both so that the divisor's top bit is set; the quotient is unchanged
  // and the estimate below is then off by at most two.
  const unsigned s = static_cast<unsigned>(__builtin_clzll(v[n - 1]));
  if (s == 0) {
    for (size_t i = 0; i < n; ++i) vn[i] = v[i];
    for (size_t i = 0; i < u_size; ++i) un[i] = u[i];
    un[u_size] = 0;
  } else {
    for (size_t i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (v[i - 1] >> (64 - s));
    vn[0] = v[0] << s;
    un[u_size] = u[u_size - 1] >> (64 - s);
    for (size_t i = u_size - 1; i > 0; --i) un[i] = (u[i] << s) | (u[i - 1] >> (64 - s));
    un[0] = u[0] << s;
  }

  const uint64_t v_top = vn[n - 1];
  const uint64_t v_next = vn[n - 2];
  for (size_t j = m + 1; j-- > 0;) {
    // Estimate the quotient word from the top two words of the running
    // remainder; un[j + n] <= v_top always holds here.
    uint64_t q_hat;
    u128 r_hat;
    if (un[j + n] >= v_top) {
      q_hat = UINT64_MAX;
      r_hat = static_cast<u128>(un[j + n - 1]) + v_top;
    } else {
      uint64_t rem;
      q_hat = divide_words(un[j + n], un[j + n - 1], v_top, &rem);
      r_hat = rem;
    }
    while ((r_hat >> 64) == 0 &&
           static_cast<u128>(q_hat) * v_next > ((r_hat << 64) | un[j + n - 2])) {
      --q_hat;
      r_hat += v_top;
    }

    // un[j .. j + n] -= q_hat * vn.
    uint64_t mul_carry = 0;
    uint64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      const u128 p = static_cast<u128>(q_hat) * vn[i] + mul_carry;
      mul_carry = static_cast<uint64_t>(p >> 64);
      const uint64_t low = static_cast<uint64_t>(p);
      const uint64_t x = un[i + j];
      const uint64_t d = x - low;
      const uint64_t next_borrow = (x < low) | (d < borrow);
      un[i + j] = d - borrow;
      borrow = next_borrow;
    }
    const uint64_t top = un[j + n];
    const uint64_t d = top - mul_carry;
    const bool negative = (top < mul_carry) | (d < borrow);
    un[j + n] = d - borrow;

    // The estimate was one too large: add the divisor back once.
    if (negative) {
      --q_hat;
      uint64_t carry = 0;
      for (size_t i = 0; i < n; ++i) {
        const u128 t = static_cast<u128>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
      }
      un[j + n] += carry;
    }
    q[j] = q_hat;
  }

  // The remainder is the low n words of un, shifted back down.
  if (s == 0) {
    for (size_t i = 0; i < n; ++i) r[i] = un[i];
  } else {
    for (size_t i = 0; i + 1 < n; ++i) r[i] = (un[i] >> s) | (un[i + 1] << (64 - s));
    r[n - 1] = un[n - 1] >> s;
  }
}

}  // namespace

void BigInteger::divmod(const BigInteger& a, BigInteger& b, BigInteger& quotient,
                        BigInteger& remainder) {
  if (b.limbs.empty()) throw std::invalid_argument("Division by zero");
  const bool quotient_negative = a.negative != b.negative;
  const bool remainder_negative = a.negative;
  const size_t n = b.limbs.size();

  // The outputs may be the operands themselves: every operand word is read
  // (or copied) before an output is written.
  if (limbs_detail::compare_magnitude(a.limbs, b.limbs) < 0) {
    remainder.limbs = a.limbs;
    quotient.limbs.clear();
  } else if (n == 1) {
    const uint64_t divisor = b.limbs[0];
    quotient.limbs = a.limbs;
    uint64_t rem = 0;
    for (size_t i = quotient.limbs.size(); i-- > 0;) {
      quotient.limbs[i] = divide_words(rem, quotient.limbs[i], divisor, &rem);
    }
    limbs_detail::trim(quotient.limbs);
    remainder.limbs.assign(rem != 0 ? 1 : 0, rem);
  } else {
    const size_t u_size = a.limbs.size();
    Scratch out(u_size + 1);
    uint64_t* q = out.data();
    uint64_t* r = q + (u_size - n + 1);
    long_divide(a.limbs.data(), u_size, b.limbs.data(), n, q, r);
    quotient.limbs.assign(q, q + (u_size - n + 1));
    remainder.limbs.assign(r, r + n);
    limbs_detail::trim(quotient.limbs);
    limbs_detail::trim(remainder.limbs);
  }
  quotient.negative = quotient_negative;
  remainder.negative = remainder_negative;
}

BigInteger BigInteger::div(const BigInteger& a, const BigInteger& b) {
  BigInteger divisor = b;
  BigInteger quotient;
  BigInteger remainder;
  divmod(a, divisor, quotient, remainder);
  return quotient;
}

BigInteger BigInteger::mod(const BigInteger& a, const BigInteger& b) {
  BigInteger divisor = b;
  BigInteger quotient;
  BigInteger remainder;
  divmod(a, divisor, quotient, remainder);
  return remainder;
}

}  // namespace context_utils
