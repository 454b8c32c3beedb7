#include "serialization/tensor_conversion.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "serialization/parse_message.h"

namespace serialization {

namespace {

// The wire code of each element type is its index here.
constexpr std::array<at::ScalarType, 7> kScalarTypeOfCode = {
    at::kFloat, at::kDouble, at::kInt, at::kLong, at::kBool, at::kComplexFloat, at::kComplexDouble};

bool data_type_of(at::ScalarType type, morvane_proto::DataType* code) {
  for (size_t i = 0; i < kScalarTypeOfCode.size(); ++i) {
    if (kScalarTypeOfCode[i] == type) {
      *code = static_cast<morvane_proto::DataType>(i);
      return true;
    }
  }
  return false;
}

// The most data bytes one message can hold.
constexpr int64_t kMaxTensorBytes = 2147483647;

[[noreturn]] void refuse_layout(const std::string& what) {
  throw std::invalid_argument("Invalid TensorHolder: " + what);
}

// Refuses a layout that would make the view read outside `data`: the tensor
// library aborts the process on stride and size lists of different lengths and
// reads past the buffer when the data is short, so all of it is checked here
// before any view exists.
void check_layout(const morvane_proto::TensorHolder& msg, int64_t item_size) {
  const auto& sizes = msg.sizes();
  const auto& strides = msg.strides();
  if (sizes.size() != strides.size()) {
    refuse_layout(std::to_string(sizes.size()) + " sizes but " + std::to_string(strides.size()) +
                  " strides");
  }
  for (int d = 0; d < sizes.size(); ++d) {
    if (sizes[d] < 0) refuse_layout("negative size " + std::to_string(sizes[d]));
    if (strides[d] < 0) refuse_layout("negative stride " + std::to_string(strides[d]));
  }
  // The element count is multiplied in axis order, as the tensor library does,
  // and must leave room for its byte count.
  int64_t numel = 1;
  int64_t numel_bytes = 0;
  for (int64_t size : sizes) {
    if (__builtin_mul_overflow(numel, size, &numel)) refuse_layout("too many elements");
  }
  if (__builtin_mul_overflow(numel, item_size, &numel_bytes)) refuse_layout("too many elements");
  // Repeating strides (a stride of 0) let a few bytes describe a tensor of any
  // size, which the copy would then allocate and fill. No message can carry
  // more than 2^31 - 1 bytes of data, so no tensor written out by the library
  // is larger; a larger one is refused before any memory is taken.
  if (numel_bytes > kMaxTensorBytes) {
    refuse_layout("sizes describe " + std::to_string(numel_bytes) +
                  " bytes, more than the " + std::to_string(kMaxTensorBytes) +
                  " a message can carry");
  }
  if (numel == 0) return;  // nothing is read

  // Highest element offset addressed: sum of (size - 1) * stride over the axes.
  int64_t last_offset = 0;
  for (int d = 0; d < sizes.size(); ++d) {
    int64_t step = 0;
    if (__builtin_mul_overflow(sizes[d] - 1, strides[d], &step) ||
        __builtin_add_overflow(last_offset, step, &last_offset)) {
      refuse_layout("sizes and strides address more than 2^63 elements");
    }
  }
  int64_t extent = 0;
  if (__builtin_add_overflow(last_offset, int64_t{1}, &extent) ||
      __builtin_mul_overflow(extent, item_size, &extent)) {
    refuse_layout("sizes and strides address more than 2^63 bytes");
  }
  if (static_cast<uint64_t>(extent) > msg.data().size()) {
    refuse_layout("data holds " + std::to_string(msg.data().size()) +
                  " bytes but its sizes and strides address " + std::to_string(extent));
  }
}

}  // namespace

void tensor_to_holder(at::Tensor& t, morvane_proto::TensorHolder* msg) {
  // A lazily conjugated or negated view would otherwise write its raw storage.
  if (t.is_conj() || t.is_neg()) t = t.resolve_conj().resolve_neg();
  if (!t.is_contiguous()) t = t.contiguous();

  morvane_proto::DataType code;
  if (!data_type_of(t.scalar_type(), &code)) throw std::invalid_argument("Unsupported data type");

  msg->set_dtype(code);
  msg->clear_sizes();
  for (int64_t size : t.sizes()) msg->add_sizes(size);
  msg->clear_strides();
  for (int64_t stride : t.strides()) msg->add_strides(stride);
  const size_t nbytes = static_cast<size_t>(t.numel()) * t.element_size();
  if (nbytes == 0) {
    msg->clear_data();
  } else {
    // data_ptr already includes the storage offset.
    msg->set_data(static_cast<const char*>(t.data_ptr()), nbytes);
  }
}

at::Tensor holder_to_tensor(morvane_proto::TensorHolder msg) {
  // The element type is decided first, so that it wins over every other complaint.
  const int code = msg.dtype();
  if (code < 0 || code >= static_cast<int>(kScalarTypeOfCode.size())) {
    throw std::invalid_argument("Unsupported data type");
  }
  const at::ScalarType type = kScalarTypeOfCode[code];

  // An absent tensor field arrives as the empty message: a zero-dimensional zero.
  if (msg.sizes().empty() && msg.strides().empty() && msg.data().empty()) {
    return at::zeros(at::IntArrayRef{}, at::TensorOptions().dtype(type));
  }
  check_layout(msg, static_cast<int64_t>(c10::elementSize(type)));

  const std::vector<int64_t> sizes(msg.sizes().begin(), msg.sizes().end());
  const std::vector<int64_t> strides(msg.strides().begin(), msg.strides().end());
  // Bool bytes are read as uint8, so that a byte other than 0 or 1 never becomes a bool.
  const at::ScalarType read_type = type == at::kBool ? at::kByte : type;
  at::Tensor view = at::for_blob(const_cast<char*>(msg.data().data()), sizes)
                        .strides(strides)
                        .options(at::TensorOptions().dtype(read_type).device(at::kCPU))
                        .make_tensor();
  at::Tensor owned = view.clone();
  if (type == at::kBool) owned = owned.clamp_max_(1).view(at::kBool);
  return owned;
}

at::Tensor deserialize_tensor(const std::string& bytes) {
  return holder_to_tensor(parse_message<morvane_proto::TensorHolder>(bytes));
}

}  // namespace serialization
