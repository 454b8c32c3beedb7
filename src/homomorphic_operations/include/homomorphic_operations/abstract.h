#pragma once
// The client's view of a computation description: the blocks of clear
// operations it runs between encrypted stages and the auxiliary key types it
// must make.
#include <cstdint>
#include <string>
#include <vector>

#include "serialization/hom_op.pb.h"

namespace homomorphic_operations {

// One block of clear operations: operation i of op_types runs with entry i of
// apply_clear_params_list. block_index and is_last are carried, not read.
struct ClientBlock {
  int32_t block_index = 0;
  bool is_last = false;
  std::vector<int32_t> op_types;  // HomOpType values, undeclared ones included
  std::vector<morvane_proto::ApplyClearParams> apply_clear_params_list;

  ClientBlock() = default;
  // Takes the scalars and both lists in order from its own copy of the
  // message; pt_axis_external is not kept.
  explicit ClientBlock(morvane_proto::QueryClientBlock msg);
  // Runs protobuf's version check, then parses the bytes; bytes that do not
  // parse throw std::invalid_argument("Failed to parse QueryClientBlock").
  explicit ClientBlock(const std::string& serialized_block);
};

// A whole computation description: its blocks and the auxiliary key types.
struct SequentialHomOp {
  std::vector<ClientBlock> client_blocks;
  std::vector<int32_t> key_types;  // AuxKeyType values, in order, repeats kept

  SequentialHomOp() = default;
  // One block per client_blocks entry, then the key types, from its own copy
  // of the message; preprocessing_data is not kept.
  explicit SequentialHomOp(morvane_proto::QueryClientSequentialHomOp msg);
  // Version check, then the parse; failure throws std::invalid_argument
  // ("Failed to parse QueryClientSequentialHomOp").
  explicit SequentialHomOp(const std::string& serialized_description);
};

}  // namespace homomorphic_operations
