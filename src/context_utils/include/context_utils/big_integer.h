// Arbitrary-precision signed integer: the active modulus, its CRT terms and
// the values reconstructed from residues in decryption.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace context_utils {

// A plain value: magnitude in 64-bit limbs, least significant first, with no
// zero limb on top (zero is the empty array), and a sign flag. A zero may carry
// either flag; every operation reads such a zero as zero.
class BigInteger {
 public:
  std::vector<uint64_t> limbs;  // magnitude, least significant limb first; no zero top limb
  bool negative = false;        // a zero may carry either flag; every reader treats it as zero

  // v as one limb holding its magnitude (none for 0); INT64_MIN gives 2^63, negative.
  static BigInteger from_int(int64_t v);

  // Reads an optional "-" then digits 0-9, a-z, A-Z (10-35) below `base`, stopping
  // quietly at the first other character; *stop (when given) receives its position.
  // Never fails: no digit gives zero.
  static BigInteger parse(const char* text, unsigned base = 10, const char** stop = nullptr);

  // Digits of v in `base` (2 to 36) from `alphabet`, "-" first for a negative non-zero
  // value, "0" for zero. Throws std::invalid_argument for a base outside 2..36 or an
  // alphabet shorter than the base.
  static std::string to_string(const BigInteger& v, unsigned base = 10,
                               const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyz");

  // Writes v to *out and returns true when -2^31 <= v <= 2^31 - 1; otherwise returns
  // false and leaves *out untouched.
  static bool to_int32(const BigInteger& v, int32_t* out);

  // -1, 0 or +1 as a is less than, equal to or greater than b (two zeros are equal).
  static int compare(const BigInteger& a, const BigInteger& b);

  // The flag is set and the value is not zero.
  static bool is_negative(const BigInteger& a);

  // |this| += |other|; the flag of this is kept.
  void add_magnitude(const BigInteger& other);

  // |a| - |b| with a's flag; requires |a| >= |b|.
  static BigInteger sub_magnitude(const BigInteger& a, const BigInteger& b);

  // (a_negative ? -|a| : |a|) + (b_negative ? -|b| : |b|); the flags of a and b are not
  // read. Opposite values of equal magnitude give a zero carrying a_negative.
  static BigInteger add_signed(const BigInteger& a, bool a_negative, const BigInteger& b,
                               bool b_negative);

  // a * b; the flag is a.negative xor b.negative in all three.
  static BigInteger mul_schoolbook(const BigInteger& a, const BigInteger& b);
  static BigInteger mul_karatsuba(const BigInteger& a, const BigInteger& b);
  // Karatsuba when both operands have more than 20 limbs, else schoolbook.
  static BigInteger multiply(const BigInteger& a, const BigInteger& b);

  // |this| *= 2^bits; the flag is kept. Zero stays zero.
  BigInteger& shift_left(uint64_t bits);

  // Truncating division: |quotient| = floor(|a| / |b|), |remainder| = |a| mod |b|,
  // quotient flag a.negative xor b.negative, remainder flag a.negative. b is working
  // storage and may be left changed (callers pass a copy). Throws std::invalid_argument
  // "Division by zero" when b is zero, before any output is written.
  static void divmod(const BigInteger& a, BigInteger& b, BigInteger& quotient,
                     BigInteger& remainder);
  // The quotient and the remainder of divmod; a and b unchanged.
  static BigInteger div(const BigInteger& a, const BigInteger& b);
  static BigInteger mod(const BigInteger& a, const BigInteger& b);
};

}  // namespace context_utils
