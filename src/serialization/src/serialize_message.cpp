#include "serialization/serialize_message.h"

#include <stdexcept>

#include "serialization/message_name.h"

namespace serialization {

void check_serialized_size(const google::protobuf::MessageLite& msg, size_t byte_size) {
  if (byte_size > kMaxSerializedBytes) {
    throw std::runtime_error("Cannot serialize " + message_name(msg) + ": " +
                            std::to_string(byte_size) +
                            " bytes exceed the 2 GiB limit of one message");
  }
}

std::string serialize_message(const google::protobuf::MessageLite& msg) {
  // The size is checked before the write: the runtime itself would log the
  // overflow and hand back an empty string.
  check_serialized_size(msg, msg.ByteSizeLong());
  std::string out;
  if (!msg.SerializeToString(&out)) {
    throw std::runtime_error("Cannot serialize " + message_name(msg));
  }
  return out;
}

}  // namespace serialization
