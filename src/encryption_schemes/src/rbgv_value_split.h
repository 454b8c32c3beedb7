// The per-value step of RBGV decryption (not part of the interface).
#pragma once

#include <cstdint>
#include <vector>

#include "context_utils/big_integer.h"

namespace encryption_schemes {
namespace rbgv_detail {

// For each reconstructed value v = values[k]: v - q when v > half_q, else v;
// times the correction factor c; then split by t as v·c = d·t + p with p
// the remainder lifted once by t when negative (p in [0, t) for t > 0).
// plain[k] receives p and quotients[k] receives d, both as int64 taken
// modulo 2^64 (exact whenever they fit in 64 bits, so always for p and for
// every quotient that fits in 32 bits). Throws std::invalid_argument
// "Division by zero" when t is 0 and there is at least one value.
void split_values_by_pt_modulus(const std::vector<context_utils::BigInteger>& values,
                                const context_utils::BigInteger& q,
                                const context_utils::BigInteger& half_q, int32_t c, int32_t t,
                                int64_t* plain, int64_t* quotients);

}  // namespace rbgv_detail
}  // namespace encryption_schemes
