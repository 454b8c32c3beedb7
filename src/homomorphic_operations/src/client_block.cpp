#include "homomorphic_operations/client_block.h"

#include <stdexcept>
#include <utility>

#include <ATen/ATen.h>

#include "context_utils/context.h"
#include "homomorphic_operations/clear_operations.h"
#include "serialization/generic.pb.h"
#include "serialization/parse_message.h"
#include "serialization/serialize_message.h"
#include "serialization/tensor_conversion.h"

namespace homomorphic_operations {
namespace {

// The tensor of `holder`, built from its four tensor fields, which are moved
// out: `holder` keeps its other (unknown) fields for the result, and the
// element bytes are not copied once more.
at::Tensor take_tensor(morvane_proto::TensorHolder* holder) {
  morvane_proto::TensorHolder fields;
  fields.mutable_sizes()->Swap(holder->mutable_sizes());
  fields.mutable_strides()->Swap(holder->mutable_strides());
  fields.mutable_data()->swap(*holder->mutable_data());
  fields.set_dtype(holder->dtype());
  return serialization::holder_to_tensor(std::move(fields));
}

}  // namespace

std::string apply_client_block_impl(const std::string& serialized_block,
                                    const std::string& serialized_context,
                                    const std::string& serialized_tensor) {
  // The load order decides which error a caller sees when several inputs are
  // bad: context, then tensor, then block.
  const context_utils::Context ctx(serialized_context);
  auto holder = serialization::parse_message<morvane_proto::TensorHolder>(serialized_tensor);
  at::Tensor x = take_tensor(&holder);
  ClientBlock block(serialized_block);

  for (size_t i = 0; i < block.op_types.size(); ++i) {
    // Checked only when the operation is reached: the ones before it run first.
    if (i >= block.apply_clear_params_list.size()) throw std::out_of_range("Index out of range");
    // Each entry is used once, so the operation receives it rather than a copy.
    x = apply_clear(block.op_types[i], ctx, std::move(x),
                    std::move(block.apply_clear_params_list[i]));
  }

  // Written into the parsed input so that its unknown fields go back out.
  serialization::tensor_to_holder(x, &holder);
  return serialization::serialize_message(holder);
}

}  // namespace homomorphic_operations
