// The system's only sources of randomness: three samplers that fill a tensor
// in place from libsodium's generator.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace tensor_engine {

// Initialises libsodium once per process. Throws std::runtime_error
// "Failed to initialize Libsodium!" when sodium_init fails; the next call
// then tries again. Every sampler runs this before anything else.
void ensure_sodium_initialized();

// Each sampler fills every element of t, in the row-major order of its sizes.
// t must be viewable as one dimension without a copy (a contiguous tensor, or
// a column slice of one), hold fewer than 2^31 elements and have the sampler's
// element type; otherwise libtorch's error is thrown and t is left unchanged.

// Sets every element of an int64 tensor to a value uniform in [0, q), by
// rejection on 64-bit random words. q is read as an unsigned 64-bit modulus,
// so a negative q stands for a modulus of 2^63 or more. Refuses q = 0 with
// std::invalid_argument.
void sample_uniform_mod(at::Tensor& t, int64_t q);

// Sets every element of an int64 tensor to lo + u, u uniform in [0, hi - lo)
// from libsodium's bounded generator (hi == lo gives lo). Refuses hi < lo and
// hi - lo >= 2^31 with std::invalid_argument.
void sample_uniform_range(at::Tensor& t, int32_t lo, int32_t hi);

// Sets every element of a float32 tensor to mean + std * z, z a standard
// normal value from the Box-Muller transform on pairs of 32-bit random words.
void sample_gaussian(at::Tensor& t, float mean, float std);

}  // namespace tensor_engine
