// BigInteger text: reading digits in a base and writing them back.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "big_integer_limbs.h"
#include "context_utils/big_integer.h"

namespace context_utils {

using limbs_detail::u128;

namespace {

// Digit value of c: 0-9, then a-z and A-Z as 10-35; anything else is 36 and
// so never below an accepted base of at most 36.
unsigned digit_value(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'z') return u - 'a' + 10;
  if (u >= 'A' && u <= 'Z') return u - 'A' + 10;
  return 36;
}

// limbs := limbs * factor + addend, growing by one word when a carry leaves the top.
void multiply_add(std::vector<uint64_t>& limbs, uint64_t factor, uint64_t addend) {
  uint64_t carry = addend;
  for (uint64_t& word : limbs) {
    const u128 t = static_cast<u128>(word) * factor + carry;
    word = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  if (carry != 0) limbs.push_back(carry);
  limbs_detail::trim(limbs);
}

// limbs := floor(limbs / divisor), dropping a zero top word; returns the remainder.
uint64_t divide_short(std::vector<uint64_t>& limbs, uint64_t divisor) {
  // The running remainder stays below the divisor, as divide_words requires.
  uint64_t remainder = 0;
  for (size_t i = limbs.size(); i-- > 0;) {
    limbs[i] = limbs_detail::divide_words(remainder, limbs[i], divisor, &remainder);
  }
  limbs_detail::trim(limbs);
  return remainder;
}

}  // namespace

BigInteger BigInteger::parse(const char* text, unsigned base, const char** stop) {
  BigInteger out;
  const char* p = text;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; *p != '\0'; ++p) {
    const unsigned d = digit_value(*p);
    if (d >= base) break;
    multiply_add(out.limbs, base, d);
  }
  if (stop != nullptr) *stop = p;
  return out;
}

std::string BigInteger::to_string(const BigInteger& v, unsigned base, const char* alphabet) {
  // A base of 0 or 1 would never end the division, and digits past the alphabet
  // would be read from outside it.
  if (base < 2 || base > 36) throw std::invalid_argument("BigInteger base must be 2 to 36");
  if (std::strlen(alphabet) < base) {
    throw std::invalid_argument("BigInteger alphabet shorter than the base");
  }
  if (v.limbs.empty()) return "0";

  // Divide by the largest power of the base that fits a word, and spell each
  // remainder as a fixed group of digits: the same digits as one division per digit.
  uint64_t chunk = base;
  unsigned chunk_digits = 1;
  while (chunk <= UINT64_MAX / base) {
    chunk *= base;
    ++chunk_digits;
  }

  std::string reversed;
  std::vector<uint64_t> rest(v.limbs);
  while (!rest.empty()) {
    uint64_t group = divide_short(rest, chunk);
    // The most significant group stops at its last non-zero digit; the others are padded.
    for (unsigned k = 0; k < chunk_digits && (group != 0 || !rest.empty()); ++k) {
      reversed.push_back(alphabet[group % base]);
      group /= base;
    }
  }
  if (v.negative) reversed.push_back('-');
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

}  // namespace context_utils
