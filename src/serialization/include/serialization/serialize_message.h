#pragma once
// The one way a result message becomes bytes: a message too large for the
// wire format is an error, never an empty byte string that looks like a result.
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <string>

namespace serialization {

// The largest encoding one message may have: 2^31 - 1 bytes.
constexpr size_t kMaxSerializedBytes = 0x7FFFFFFF;

// Throws std::runtime_error naming the message type and `byte_size`, e.g.
// "Cannot serialize TensorHolder: 2147483648 bytes exceed the 2 GiB limit of
// one message", when byte_size is above kMaxSerializedBytes.
void check_serialized_size(const google::protobuf::MessageLite& msg, size_t byte_size);

// The wire encoding of `msg`; refuses a message whose encoding would reach
// 2 GiB with check_serialized_size's error.
std::string serialize_message(const google::protobuf::MessageLite& msg);

}  // namespace serialization
