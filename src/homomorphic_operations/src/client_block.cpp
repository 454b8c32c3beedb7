#include "homomorphic_operations/client_block.h"

#include <google/protobuf/stubs/common.h>

#include <iterator>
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

// The message is the loader's own copy, so its entries are moved out.
ClientBlock::ClientBlock(morvane_proto::QueryClientBlock msg)
    : block_index(msg.block_index()),
      is_last(msg.is_last()),
      op_types(msg.op_types().begin(), msg.op_types().end()),
      apply_clear_params_list(std::make_move_iterator(msg.mutable_apply_clear_params_list()->begin()),
                              std::make_move_iterator(msg.mutable_apply_clear_params_list()->end())) {}

ClientBlock::ClientBlock(const std::string& serialized_block) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  *this = ClientBlock(serialization::parse_message<morvane_proto::QueryClientBlock>(serialized_block));
}

SequentialHomOp::SequentialHomOp(morvane_proto::QueryClientSequentialHomOp msg)
    : key_types(msg.key_types().begin(), msg.key_types().end()) {
  client_blocks.reserve(msg.client_blocks_size());
  for (auto& block : *msg.mutable_client_blocks()) client_blocks.emplace_back(std::move(block));
}

SequentialHomOp::SequentialHomOp(const std::string& serialized_description) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  *this = SequentialHomOp(
      serialization::parse_message<morvane_proto::QueryClientSequentialHomOp>(
          serialized_description));
}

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
