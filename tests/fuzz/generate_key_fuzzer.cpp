// homomorphic_operations::generate_key_impl on arbitrary bytes (two
// arguments): computation description, context. An accepted request must
// return a secret key of 0 and 1 whose NTT form has one row per coefficient.
#include <ATen/ATen.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/request_arguments.h"
#include "homomorphic_operations/key_generation.h"
#include "serialization/tensor_conversion.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the runtime's parse complaints are noise here
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = fuzz::split_arguments(data, size, 2);
  fuzz::expect_clean_errors([&] {
    const auto keys = homomorphic_operations::generate_key_impl(arguments[0], arguments[1]);
    const at::Tensor sk = serialization::deserialize_tensor(keys.sk);
    const at::Tensor sk_ntt = serialization::deserialize_tensor(keys.sk_ntt);
    fuzz::require(sk.dim() == 1 && sk_ntt.dim() == 2 && sk_ntt.size(0) == sk.size(0),
                  "sk is [n] and sk_ntt [n, L]");
    fuzz::require(at::logical_or(sk == 0, sk == 1).all().item<bool>(), "sk holds only 0 and 1");
  });
  return 0;
}
