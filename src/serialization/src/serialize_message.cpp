#include "serialization/serialize_message.h"

#include <stdexcept>

namespace serialization {

namespace {

// "morvane_proto.TensorHolder" -> "TensorHolder", as clients name it.
std::string short_type_name(const google::protobuf::MessageLite& msg) {
  std::string name = msg.GetTypeName();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

void check_serialized_size(const google::protobuf::MessageLite& msg, size_t byte_size) {
  if (byte_size > kMaxSerializedBytes) {
    throw std::runtime_error("Cannot serialize " + short_type_name(msg) + ": " +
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
    throw std::runtime_error("Cannot serialize " + short_type_name(msg));
  }
  return out;
}

}  // namespace serialization
