// Element-wise modular kernels: thin wrappers that fix the output tensor and
// run one scalar rule from exact_arith.h over a TensorIterator.
#include "tensor_engine/mod_arith.h"

#include <ATen/TensorIterator.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "tensor_engine/exact_arith.h"

namespace tensor_engine {
namespace {

// Blocks below this many elements stay on the calling thread.
constexpr int64_t kGrainSize = 32768;

// Raises each entry of `shape` (right-aligned) to the operand's size there.
void widen_shape(std::vector<int64_t>& shape, const at::Tensor& operand) {
  const at::IntArrayRef sizes = operand.sizes();
  const size_t offset = shape.size() - sizes.size();
  for (size_t axis = 0; axis < sizes.size(); ++axis) {
    shape[offset + axis] = std::max(shape[offset + axis], sizes[axis]);
  }
}

std::vector<int64_t> broadcast_shape_of(
    std::initializer_list<const at::Tensor*> operands) {
  int64_t rank = 0;
  for (const at::Tensor* operand : operands) {
    rank = std::max(rank, operand->dim());
  }
  std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
  for (const at::Tensor* operand : operands) {
    widen_shape(shape, *operand);
  }
  return shape;
}

// A zero modulus would make the 128-bit remainder trap (SIGFPE), and moduli
// come from unvalidated bytes, so mod_mul looks at q once before choosing its
// output. Axes along which q is broadcast (stride 0) repeat one element and
// are narrowed to it, so an expanded q is never materialised; in this system
// q is a prime list or t, a handful of values. Another element type is left
// to the iterator, which refuses it.
void refuse_zero_modulus(const at::Tensor& q) {
  if (q.scalar_type() != at::kLong || q.numel() == 0) {
    return;
  }
  at::Tensor distinct = q;
  for (int64_t axis = 0; axis < q.dim(); ++axis) {
    if (q.stride(axis) == 0) {
      distinct = distinct.narrow(axis, 0, 1);
    }
  }
  const at::Tensor dense = distinct.contiguous();
  const int64_t* values = dense.data_ptr<int64_t>();
  if (std::find(values, values + dense.numel(), int64_t{0}) !=
      values + dense.numel()) {
    throw std::invalid_argument("mod_mul: zero modulus");
  }
}

template <typename Rule, size_t... I>
inline int64_t apply_dense(const Rule& rule,
                           const std::array<const int64_t*, sizeof...(I)>& in,
                           int64_t i, std::index_sequence<I...>) {
  return rule(in[I][i]...);
}

template <typename Rule, size_t... I>
inline int64_t apply_strided(const Rule& rule, char* const* ptrs,
                             const int64_t* strides, int64_t i,
                             std::index_sequence<I...>) {
  return rule(
      *reinterpret_cast<const int64_t*>(ptrs[1 + I] + i * strides[1 + I])...);
}

// One row of size0 elements: operand 0 is the output, 1..kInputs the inputs.
// Rows where every operand is dense take a loop the compiler can vectorise.
template <size_t kInputs, typename Rule>
void modular_row(char* const* ptrs, const int64_t* strides, int64_t size0,
                 const Rule& rule) {
  using Inputs = std::make_index_sequence<kInputs>;
  bool dense = true;
  for (size_t k = 0; k <= kInputs; ++k) {
    dense = dense && strides[k] == static_cast<int64_t>(sizeof(int64_t));
  }
  if (dense) {
    int64_t* out = reinterpret_cast<int64_t*>(ptrs[0]);
    std::array<const int64_t*, kInputs> in;
    for (size_t k = 0; k < kInputs; ++k) {
      in[k] = reinterpret_cast<const int64_t*>(ptrs[1 + k]);
    }
    for (int64_t i = 0; i < size0; ++i) {
      out[i] = apply_dense(rule, in, i, Inputs{});
    }
    return;
  }
  for (int64_t i = 0; i < size0; ++i) {
    *reinterpret_cast<int64_t*>(ptrs[0] + i * strides[0]) =
        apply_strided(rule, ptrs, strides, i, Inputs{});
  }
}

// Runs `rule` over (result; inputs...) on a default-configured TensorIterator:
// broadcasting, the memory-overlap check, resizing of a given output and the
// single-element-type check are the iterator's.
template <size_t kInputs, typename Rule>
void run_modular_kernel(const at::Tensor& result,
                        const std::array<const at::Tensor*, kInputs>& inputs,
                        const Rule& rule) {
  at::TensorIteratorConfig config;
  config.add_borrowed_output(result);
  for (const at::Tensor* input : inputs) {
    config.add_borrowed_input(*input);
  }
  at::TensorIterator iter = config.build();

  TORCH_INTERNAL_ASSERT(iter.noutputs() == 1);
  TORCH_INTERNAL_ASSERT(iter.ninputs() == static_cast<int>(kInputs));
  for (int operand = 0; operand < iter.ntensors(); ++operand) {
    TORCH_INTERNAL_ASSERT(iter.dtype(operand) == at::kLong);
  }

  constexpr size_t kOperands = kInputs + 1;
  iter.for_each(
      [&rule](char** data, const int64_t* strides, int64_t size0,
              int64_t size1) {
        std::array<char*, kOperands> ptrs;
        std::copy(data, data + kOperands, ptrs.begin());
        const int64_t* outer_strides = strides + kOperands;
        for (int64_t row = 0; row < size1; ++row) {
          if (row > 0) {
            for (size_t k = 0; k < kOperands; ++k) {
              ptrs[k] += outer_strides[k];
            }
          }
          modular_row<kInputs>(ptrs.data(), strides, size0, rule);
        }
      },
      kGrainSize);
  iter.cast_outputs();
}

}  // namespace

std::vector<int64_t> broadcast_shape(const at::Tensor& a, const at::Tensor& b) {
  return broadcast_shape_of({&a, &b});
}

std::vector<int64_t> broadcast_shape(const at::Tensor& a, const at::Tensor& b,
                                     const at::Tensor& q) {
  return broadcast_shape_of({&a, &b, &q});
}

at::Tensor make_out_tensor(const at::Tensor& a, bool inplace,
                           at::IntArrayRef shape, at::Tensor* out) {
  if (out != nullptr) {
    return *out;
  }
  if (inplace && a.sizes() == shape) {
    return a;
  }
  return at::empty(shape, at::kLong);
}

at::Tensor mod_mul(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q,
                   bool inplace, at::Tensor* out) {
  refuse_zero_modulus(q);
  const std::vector<int64_t> shape = broadcast_shape(a, b, q);
  at::Tensor result = make_out_tensor(a, inplace, shape, out);
  run_modular_kernel<3>(result, {&a, &b, &q},
                        [](int64_t x, int64_t y, int64_t m) {
                          return mul_mod_signed(x, y, m);
                        });
  return result;
}

at::Tensor mod_add(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q,
                   bool inplace, at::Tensor* out) {
  const std::vector<int64_t> shape = broadcast_shape(a, b, q);
  at::Tensor result = make_out_tensor(a, inplace, shape, out);
  run_modular_kernel<3>(result, {&a, &b, &q},
                        [](int64_t x, int64_t y, int64_t m) {
                          return add_mod_once(x, y, m);
                        });
  return result;
}

at::Tensor mod_lift_negative(const at::Tensor& a, const at::Tensor& q,
                             bool inplace, at::Tensor* out) {
  const std::vector<int64_t> shape = broadcast_shape(a, q);
  at::Tensor result = make_out_tensor(a, inplace, shape, out);
  run_modular_kernel<2>(result, {&a, &q}, [](int64_t x, int64_t m) {
    return lift_negative(x, m);
  });
  return result;
}

at::Tensor trap_free_divisor(const at::Tensor& divisor) {
  if (!at::isIntegralType(divisor.scalar_type(), /*includeBool=*/false) ||
      !divisor.eq(-1).any().item<bool>()) {
    return divisor;
  }
  return at::where(divisor.eq(-1), at::ones_like(divisor), divisor);
}

}  // namespace tensor_engine
