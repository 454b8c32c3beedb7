// homomorphic_operations::enc_impl on arbitrary bytes (five arguments):
// context, NTT-form secret key, plaintext TensorHolder, a flag byte whose
// lowest bit is drop_state, and the optional plaintext axis (little-endian
// int32; no bytes means absent). An accepted request must return a ciphertext
// message of the scheme its context names.
#include <ATen/ATen.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context_utils/context.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/request_arguments.h"
#include "homomorphic_operations/enc_dec.h"
#include "serialization/ciphertexts.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the runtime's parse complaints are noise here
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = fuzz::split_arguments(data, size, 5);
  fuzz::expect_clean_errors([&] {
    const std::string ciphertext =
        homomorphic_operations::enc_impl(arguments[0], arguments[1], arguments[2],
                                         fuzz::decode_flag(arguments[3]),
                                         fuzz::decode_axis(arguments[4]));
    const context_utils::Context context(arguments[0]);
    if (context.is_ckks) {
      morvane_proto::CKKS_Ciphertext msg;
      fuzz::require(msg.ParseFromString(ciphertext), "the result is a CKKS ciphertext");
    } else {
      morvane_proto::RBGV_Ciphertext msg;
      fuzz::require(msg.ParseFromString(ciphertext), "the result is an RBGV ciphertext");
    }
  });
  return 0;
}
