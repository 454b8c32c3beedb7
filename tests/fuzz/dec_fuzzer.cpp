// homomorphic_operations::dec_impl on arbitrary bytes (three arguments):
// context, secret key in coefficient form, ciphertext. An accepted request
// must return a TensorHolder of float64 (CKKS) or int64 (RBGV).
#include <ATen/ATen.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/request_arguments.h"
#include "homomorphic_operations/enc_dec.h"
#include "serialization/tensor_conversion.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the runtime's parse complaints are noise here
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = fuzz::split_arguments(data, size, 3);
  fuzz::expect_clean_errors([&] {
    const std::string plaintext =
        homomorphic_operations::dec_impl(arguments[0], arguments[1], arguments[2]);
    const context_utils::Context context(arguments[0]);
    const at::Tensor t = serialization::deserialize_tensor(plaintext);
    fuzz::require(t.scalar_type() == (context.is_ckks ? at::kDouble : at::kLong),
                  "the plaintext is float64 for CKKS, int64 for RBGV");
  });
  return 0;
}
