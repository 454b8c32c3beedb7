#include "encryption_schemes/pt_shape.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "tensor_engine/tensor_helpers.h"


namespace encryption_schemes {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

void check_slot_count(int32_t internal_n) {
  // Every block count and padding divides by the slot count.
  if (internal_n < 1) {
    throw std::invalid_argument("PtShape: the slot count must be at least 1, got " +
                                std::to_string(internal_n));
  }
}

void check_axis(int64_t axis, size_t rank) {
  if (axis < 0 || axis >= static_cast<int64_t>(rank)) {
    throw std::out_of_range("PtShape: packed axis " + std::to_string(axis) +
                            " is outside [0, " + std::to_string(rank) +
                            ") for an external shape of rank " + std::to_string(rank));
  }
}

// Every shape entry travels as an int32 on the wire, and the block count is
// 32-bit arithmetic: entries that do not fit would come back altered.
void check_entries(const std::vector<int64_t>& shape) {
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0 || shape[i] > kInt32Max) {
      throw std::invalid_argument("PtShape: size " + std::to_string(shape[i]) + " of axis " +
                                  std::to_string(i) + " does not fit in 32 bits");
    }
  }
}

// Product of shape[begin, end), refused when it exceeds int32 (a zero entry
// anywhere makes it 0). Entries are already within [0, 2^31), so each step
// stays far below the int64 limit.
int64_t merged_size(const std::vector<int64_t>& shape, size_t begin, size_t end,
                    const char* what) {
  for (size_t i = begin; i < end; ++i) {
    if (shape[i] == 0) return 0;
  }
  int64_t product = 1;
  for (size_t i = begin; i < end; ++i) {
    product *= shape[i];
    if (product > kInt32Max) {
      throw std::invalid_argument(std::string("PtShape: the merged ") + what +
                                  " axes do not fit in 32 bits");
    }
  }
  return product;
}

// The automatic packed axis: the first index with the strictly smallest
// (a - d) rem a. The remainder keeps the sign of a - d, so an axis longer than
// a with a remainder beats an exact multiple, which beats a short axis.
int32_t automatic_axis(int64_t a, const std::vector<int64_t>& shape) {
  int32_t best = 0;
  int64_t best_v = (a - shape[0]) % a;
  for (size_t i = 1; i < shape.size(); ++i) {
    const int64_t v = (a - shape[i]) % a;
    if (v < best_v) {
      best = static_cast<int32_t>(i);
      best_v = v;
    }
  }
  return best;
}

}  // namespace

PtShape::PtShape(int32_t internal_n_, const std::vector<int64_t>& external_shape_,
                 std::optional<int32_t> n_axis_external_)
    : internal_n(internal_n_), external_shape(external_shape_) {
  check_slot_count(internal_n);
  if (external_shape.empty()) external_shape = {internal_n};
  const size_t rank = external_shape.size();
  if (n_axis_external_) check_axis(*n_axis_external_, rank);
  check_entries(external_shape);

  const int64_t a = internal_n;
  n_axis_external = n_axis_external_ ? *n_axis_external_ : automatic_axis(a, external_shape);
  const size_t k = static_cast<size_t>(n_axis_external);
  const int64_t d = external_shape[k];
  if (d + a - 1 > kInt32Max) {
    throw std::invalid_argument("PtShape: packed length " + std::to_string(d) + " with " +
                                std::to_string(a) + " slots overflows the 32-bit block count");
  }
  // Within the bound above this equals the 32-bit (d + a - 1) / a.
  const int64_t blocks = (d + a - 1) / a;
  const int64_t prefix = merged_size(external_shape, 0, k, "leading");
  const int64_t suffix = merged_size(external_shape, k + 1, rank, "trailing");

  internal_shape = {prefix, blocks, suffix, a};
  intermediate_shape = {prefix, blocks, a, suffix};
}

void PtShape::from_proto(const morvane_proto::PtShape& msg) {
  internal_n = msg.internal_n();
  n_axis_external = msg.n_axis_external();
  external_shape.insert(external_shape.end(), msg.external_shape().begin(),
                        msg.external_shape().end());
  internal_shape.insert(internal_shape.end(), msg.internal_shape().begin(),
                        msg.internal_shape().end());
  intermediate_shape.insert(intermediate_shape.end(), msg.intermediate_shape().begin(),
                            msg.intermediate_shape().end());
}

morvane_proto::PtShape PtShape::to_proto(std::optional<morvane_proto::PtShape*> out) const {
  morvane_proto::PtShape own;
  morvane_proto::PtShape& m = (out && *out) ? **out : own;
  m.set_internal_n(internal_n);
  m.set_n_axis_external(n_axis_external);
  // Entries keep their low 32 bits on the wire.
  for (int64_t v : external_shape) m.add_external_shape(static_cast<int32_t>(v));
  for (int64_t v : intermediate_shape) m.add_intermediate_shape(static_cast<int32_t>(v));
  for (int64_t v : internal_shape) m.add_internal_shape(static_cast<int32_t>(v));
  return m;
}

at::Tensor to_internal_shape(at::Tensor x, const PtShape& s) {
  check_slot_count(s.internal_n);
  check_axis(s.n_axis_external, s.external_shape.size());
  const int64_t a = s.internal_n;
  const int64_t k = s.n_axis_external;
  const int64_t d = x.size(k);  // the tensor's own packed length
  int64_t pad = (a - d) % a;
  if (pad < 0) pad += a;
  // pad_end counts its axis from the end.
  x = tensor_engine::pad_end(x, static_cast<int32_t>(pad), static_cast<int32_t>(k - x.dim()));
  x = x.reshape(s.intermediate_shape);
  return at::movedim(x, -2, -1);
}

at::Tensor to_external_shape(at::Tensor x, const PtShape& s) {
  check_axis(s.n_axis_external, s.external_shape.size());
  x = at::movedim(x, -1, -2);
  x = x.flatten(-3, -2);
  const auto pad =
      static_cast<int32_t>(x.size(-2) - s.external_shape[static_cast<size_t>(s.n_axis_external)]);
  if (pad >= 1) x = x.slice(-2, 0, -pad);
  return x.reshape(s.external_shape);
}

}  // namespace encryption_schemes
