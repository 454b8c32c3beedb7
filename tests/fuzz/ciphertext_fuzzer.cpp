// encryption_schemes ciphertext loading on arbitrary bytes (one argument): the
// bytes are parsed and loaded as a CKKS_Ciphertext and as an RBGV_Ciphertext,
// as a decryption request does for the scheme its context names, and each
// loaded ciphertext is saved again.
#include <ATen/ATen.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encryption_schemes/ciphertext.h"
#include "fuzz/fuzz_input.h"
#include "serialization/ciphertexts.pb.h"
#include "serialization/parse_message.h"

namespace {

template <typename Message, typename Loaded>
void load_and_save(const std::string& bytes) {
  fuzz::expect_clean_errors([&] {
    const auto msg = serialization::parse_message<Message>(bytes);
    Loaded ciphertext;
    ciphertext.from_proto(msg);
    ciphertext.to_proto().SerializeAsString();
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the runtime's parse complaints are noise here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = fuzz::split_arguments(data, size, 1);
  load_and_save<morvane_proto::CKKS_Ciphertext, encryption_schemes::CKKS_Ciphertext>(arguments[0]);
  load_and_save<morvane_proto::RBGV_Ciphertext, encryption_schemes::RBGV_Ciphertext>(arguments[0]);
  return 0;
}
