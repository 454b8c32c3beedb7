#pragma once
// The plaintext shape: how an external tensor shape is cut into blocks of
// `internal_n` slots along one packed axis, and the layout that results.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "serialization/pt_shape.pb.h"

namespace encryption_schemes {

// A plain value: slot count, the three shapes and the packed axis. The
// default-constructed shape is empty (numbers 0, lists empty) and exists only
// to be filled by from_proto.
struct PtShape {
  int32_t internal_n = 0;
  std::vector<int64_t> external_shape;      // the caller's shape, never empty once built
  std::vector<int64_t> internal_shape;      // [prefix, blocks, suffix, internal_n]
  std::vector<int64_t> intermediate_shape;  // [prefix, blocks, internal_n, suffix]
  int32_t n_axis_external = 0;

  PtShape() = default;

  // Builds the layout of `external_shape` (an empty shape stands for
  // [internal_n]) with `internal_n` slots per block, packing the given axis
  // or, without one, the axis the automatic rule picks.
  // Refuses internal_n < 1 (std::invalid_argument), a given axis outside
  // [0, rank) (std::out_of_range), and a shape whose entries, prefix, suffix
  // or block count do not fit in int32 (std::invalid_argument).
  PtShape(int32_t internal_n, const std::vector<int64_t>& external_shape,
          std::optional<int32_t> n_axis_external = std::nullopt);

  // Appends the message's three shape lists (sign-extended) to this shape's
  // and takes its two numbers; nothing is recomputed or checked.
  void from_proto(const morvane_proto::PtShape& msg);

  // Appends the fields to the target (or to a message of its own), each shape
  // entry narrowed to its low 32 bits, and returns a copy of that message.
  morvane_proto::PtShape to_proto(
      std::optional<morvane_proto::PtShape*> out = std::nullopt) const;
};

// x, of the external shape of s, laid out as [prefix, blocks, suffix,
// internal_n] with zeros after the packed length (possibly a view).
// Refuses an s with internal_n < 1 (std::invalid_argument) or a packed axis
// outside its external shape (std::out_of_range); tensor shape mismatches
// fail in the tensor library.
at::Tensor to_internal_shape(at::Tensor x, const PtShape& s);

// x, in the internal layout of s with its leading axes holding the prefix,
// back in the external shape of s with the padding dropped.
// Refuses a packed axis outside the external shape (std::out_of_range).
at::Tensor to_external_shape(at::Tensor x, const PtShape& s);

}  // namespace encryption_schemes
