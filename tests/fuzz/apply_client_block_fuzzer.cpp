// homomorphic_operations::apply_client_block_impl on arbitrary bytes (three
// arguments): client block, context, input TensorHolder. An accepted request
// must return a TensorHolder that loads.
#include <ATen/ATen.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/request_arguments.h"
#include "homomorphic_operations/client_block.h"
#include "serialization/tensor_conversion.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the runtime's parse complaints are noise here
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = fuzz::split_arguments(data, size, 3);
  bool returned = false;
  std::string result;
  fuzz::expect_clean_errors([&] {
    result = homomorphic_operations::apply_client_block_impl(arguments[0], arguments[1],
                                                             arguments[2]);
    returned = true;
  });
  if (returned) {
    bool loads = true;
    try {
      serialization::deserialize_tensor(result);
    } catch (const std::exception&) {
      loads = false;
    }
    fuzz::require(loads, "the result is a TensorHolder that loads");
  }
  return 0;
}
