#pragma once
// The request that runs one client block of clear operations on a plaintext
// tensor.
#include <string>

#include "homomorphic_operations/abstract.h"

namespace homomorphic_operations {

// Loads the context, then the input TensorHolder, then the block (so with
// several bad inputs the first of these decides the error), applies the
// block's operations in order and returns the input message with its tensor
// fields replaced by the result, serialized; fields unknown to the schema that
// came with the input come back. An operation without a parameter entry throws
// std::out_of_range("Index out of range") when it is reached.
std::string apply_client_block_impl(const std::string& serialized_block,
                                    const std::string& serialized_context,
                                    const std::string& serialized_tensor);

}  // namespace homomorphic_operations
