#pragma once
// Conversion between dense CPU tensors and their wire form, the TensorHolder
// message: sizes, strides (in elements), little-endian element bytes and a
// DataType. Seven element types travel: float32, float64, int32, int64, bool,
// complex64 and complex128; every other one is "Unsupported data type".
#include <ATen/ATen.h>

#include <string>

#include "serialization/generic.pb.h"

namespace serialization {

// Replaces dtype, sizes, strides and data of `msg` by those of `t`. A `t` that
// is not contiguous is first replaced, in the caller's variable, by its
// contiguous copy (the written strides are then row-major). Throws
// std::invalid_argument("Unsupported data type"), leaving `msg` untouched.
void tensor_to_holder(at::Tensor& t, morvane_proto::TensorHolder* msg);

// A new tensor that owns its storage, with the message's element type, sizes
// and values, read through the message's strides. Refuses, with
// std::invalid_argument, a dtype outside the seven ("Unsupported data type",
// checked first), stride and size lists of different lengths, a negative size
// or stride, and data shorter than the bytes the sizes and strides address.
// A message without sizes, strides and data is a zero-dimensional zero; BOOL
// bytes other than 0 read as true.
at::Tensor holder_to_tensor(morvane_proto::TensorHolder msg);

// holder_to_tensor of the TensorHolder parsed from `bytes`; bytes that do not
// parse throw std::invalid_argument("Failed to parse TensorHolder").
at::Tensor deserialize_tensor(const std::string& bytes);

}  // namespace serialization
