#pragma once
// The values of a CKKS decryption: residue rows reconstructed into [0, Q)
// through a modulus state's reconstruction terms, centred (v - Q when
// v > floor(Q/2), strictly), and converted to double from the top limb of the
// magnitude down, acc = fma(acc, 2^64, (double) limb), negated for a negative
// value.

#include <ATen/ATen.h>

#include "context_utils/context.h"

namespace encryption_schemes {

// One double per row of `rows` (int64 [..., L], one residue per prime on the
// last axis): float64 of rows' shape without its last axis. Throws what
// ModState::crt_reconstruct throws (a non-positive Q, rows shorter than the
// terms). Works in fixed-width limbs; rows holding a negative residue take
// crt_centred_doubles_reference.
at::Tensor crt_centred_doubles(const context_utils::ModState& mod_state, const at::Tensor& rows);

// The same values through ModState::crt_reconstruct and BigInteger, one value
// at a time.
at::Tensor crt_centred_doubles_reference(const context_utils::ModState& mod_state,
                                         const at::Tensor& rows);

}  // namespace encryption_schemes
