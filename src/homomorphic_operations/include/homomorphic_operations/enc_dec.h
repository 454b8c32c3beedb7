#pragma once
// The encryption and decryption requests on byte strings: everything is
// loaded from the arguments, the scheme follows the context's is_ckks flag
// (CKKS or RBGV), and the result comes back serialized.
#include <cstdint>
#include <optional>
#include <string>

namespace homomorphic_operations {

// Encrypts the plaintext TensorHolder under the secret key in NTT form
// ([n, number of active primes]) and the context's initial state; returns a
// serialized CKKS_Ciphertext (scales [pt_scale]) or RBGV_Ciphertext
// (correction factor 1) carrying a copy of that state unless `drop_state`.
// The plaintext axis `n_axis_external` is packed into n/2 (CKKS) or n (RBGV)
// slots per block; absent, the plaintext shape's own rule picks it.
// Loads the key, then the plaintext, then the context, so that with several
// bad inputs the first of these decides the error: bytes that do not parse
// throw std::invalid_argument("Failed to parse <Type>"), an element type
// outside the seven "Unsupported data type"; a given axis outside [0, rank)
// throws std::out_of_range naming the axis and the rank.
std::string enc_impl(const std::string& context, const std::string& key,
                     const std::string& plaintext, bool drop_state,
                     std::optional<int32_t> n_axis_external);

// Decrypts a ciphertext of the scheme the context selects under the secret
// key in coefficient form ([n] of 0 and 1): under the ciphertext's own state,
// else the context's initial state; CKKS decodes with the ciphertext's own
// scale list. Returns a serialized TensorHolder in the plaintext's external
// shape: float64 for CKKS, int64 centred into (-t/2, t/2] for RBGV.
// Loads the key, then the context, then the ciphertext (same parse errors).
std::string dec_impl(const std::string& context, const std::string& key,
                     const std::string& ciphertext);

}  // namespace homomorphic_operations
