/*
 * Turns the computation-description messages into ClientBlock and SequentialHomOp. Each
 * byte-string constructor parses, then hands the message to the message constructor, which moves
 * repeated entries out of its own by-value copy.
 */
#include "homomorphic_operations/abstract.h"

#include <google/protobuf/stubs/common.h>

#include <iterator>
#include <utility>

#include "serialization/parse_message.h"

namespace homomorphic_operations {

// The message is the loader's own copy, so its entries are moved out.
ClientBlock::ClientBlock(morvane_proto::QueryClientBlock msg)
    : block_index(msg.block_index()),
      is_last(msg.is_last()),
      op_types(msg.op_types().begin(), msg.op_types().end()),
      apply_clear_params_list(std::make_move_iterator(msg.mutable_apply_clear_params_list()->begin()),
                              std::make_move_iterator(msg.mutable_apply_clear_params_list()->end())) {}

ClientBlock::ClientBlock(const std::string& serialized_block) {
  // The protobuf version check runs before parsing, so a mismatch between the headers and the
  // linked library is reported before the bytes are touched.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  *this = ClientBlock(serialization::parse_message<morvane_proto::QueryClientBlock>(serialized_block));
}

SequentialHomOp::SequentialHomOp(morvane_proto::QueryClientSequentialHomOp msg)
    : key_types(msg.key_types().begin(), msg.key_types().end()) {
  client_blocks.reserve(msg.client_blocks_size());
  // Each block message is moved into the ClientBlock constructor, which takes it by value. msg is
  // a local copy, so emptying its entries affects no caller.
  for (auto& block : *msg.mutable_client_blocks()) client_blocks.emplace_back(std::move(block));
}

SequentialHomOp::SequentialHomOp(const std::string& serialized_description) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  *this = SequentialHomOp(
      serialization::parse_message<morvane_proto::QueryClientSequentialHomOp>(
          serialized_description));
}

}  // namespace homomorphic_operations
