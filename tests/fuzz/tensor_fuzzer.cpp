// serialization::deserialize_tensor on arbitrary bytes (one argument). Beyond
// "no crash", every accepted tensor is checked element by element against the
// message's own bytes at item size x (sum of index x stride), and must survive
// a trip through tensor_to_holder unchanged.
#include <ATen/ATen.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "serialization/generic.pb.h"
#include "serialization/tensor_conversion.h"

namespace {

// Larger tensors are converted but neither compared nor written back, to keep
// each run short and its memory at one copy of the tensor.
constexpr int64_t kMaxComparedElements = int64_t{1} << 16;

// The bytes of element `flat` (row-major) of a contiguous tensor.
const char* element_bytes(const at::Tensor& contiguous, int64_t flat) {
  return static_cast<const char*>(contiguous.data_ptr()) + flat * contiguous.element_size();
}

// Walks every index of `msg`'s sizes in row-major order and compares the
// element the message addresses with the tensor's.
void compare_with_message(const morvane_proto::TensorHolder& msg, const at::Tensor& t) {
  const int64_t item = t.element_size();
  const bool is_bool = t.scalar_type() == at::kBool;
  const std::string& data = msg.data();
  if (msg.sizes().empty() && msg.strides().empty() && data.empty()) {
    // The absent tensor: one zero of the message's type.
    fuzz::require(t.dim() == 0, "the empty message gives a zero-dimensional tensor");
    const std::vector<char> zero(item, 0);
    fuzz::require(std::memcmp(t.data_ptr(), zero.data(), item) == 0, "... of value zero");
    return;
  }
  const int dims = msg.sizes().size();
  fuzz::require(t.dim() == dims, "one axis per size");
  for (int d = 0; d < dims; ++d) fuzz::require(t.size(d) == msg.sizes(d), "sizes kept");
  if (t.numel() > kMaxComparedElements) return;

  const at::Tensor row_major = t.contiguous();
  std::vector<int64_t> index(dims, 0);
  for (int64_t flat = 0; flat < t.numel(); ++flat) {
    int64_t offset = 0;
    for (int d = 0; d < dims; ++d) offset += index[d] * msg.strides(d);
    const char* expected = data.data() + offset * item;
    const char* actual = element_bytes(row_major, flat);
    if (is_bool) {
      fuzz::require(*actual == (*expected != 0 ? 1 : 0), "bool element is byte != 0");
    } else {
      fuzz::require(std::memcmp(actual, expected, item) == 0, "element bytes at the strided offset");
    }
    for (int d = dims - 1; d >= 0 && ++index[d] == msg.sizes(d); --d) index[d] = 0;
  }
}

void round_trip(at::Tensor t) {
  morvane_proto::TensorHolder written;
  serialization::tensor_to_holder(t, &written);
  fuzz::require(written.data().size() == static_cast<size_t>(t.numel() * t.element_size()),
                "written data holds every element once");
  const at::Tensor back = serialization::holder_to_tensor(written);
  fuzz::require(back.scalar_type() == t.scalar_type() && back.sizes() == t.sizes(),
                "type and sizes survive the round trip");
  if (t.numel() == 0) return;  // an empty tensor may have no storage to compare
  const at::Tensor a = t.contiguous();
  const at::Tensor b = back.contiguous();
  fuzz::require(std::memcmp(a.data_ptr(), b.data_ptr(), a.numel() * a.element_size()) == 0,
                "values survive the round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the runtime's parse complaints are noise here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = fuzz::split_arguments(data, size, 1);
  morvane_proto::TensorHolder msg;
  const bool parses = msg.ParseFromString(arguments[0]);
  bool returned = false;
  fuzz::expect_clean_errors([&] {
    const at::Tensor t = serialization::deserialize_tensor(arguments[0]);
    returned = true;
    compare_with_message(msg, t);
    if (t.numel() <= kMaxComparedElements) round_trip(t);
  });
  fuzz::require(parses || !returned, "bytes that do not parse are refused");
  return 0;
}
